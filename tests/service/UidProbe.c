/* A library that says who loaded it: its constructor appends the loading
   process's user id to the file $VARNEL_UID_PROBE. Named as an ODBC driver
   in the tests of who may make the programs load code. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void RecordLoader(void) {
    const char *path = getenv("VARNEL_UID_PROBE");
    if (!path)
        return;
    FILE *file = fopen(path, "a");
    if (!file)
        return;
    fprintf(file, "%d\n", (int)getuid());
    fclose(file);
}
