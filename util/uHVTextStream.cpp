#include "uHVTextStream.h"
