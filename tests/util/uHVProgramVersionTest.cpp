// The version marker that the build writes into the service program reads
// back as the project's version.
#include "uHVVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgramVersion, ServiceProgramCarriesTheProjectVersion) {
    EXPECT_EQ(FileVersionText(VARNEL_SERVICE_PROGRAM), VARNEL_PROJECT_VERSION);
    EXPECT_EQ(ProductVersionText(VARNEL_SERVICE_PROGRAM), VARNEL_PROJECT_VERSION);
}

} // namespace
