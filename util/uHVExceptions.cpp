#include "uHVExceptions.h"
