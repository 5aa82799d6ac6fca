#include "uHVLogging.h"
