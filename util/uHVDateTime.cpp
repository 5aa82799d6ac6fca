#include "uHVDateTime.h"
