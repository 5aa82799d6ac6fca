#include "uHVVersion.h"
