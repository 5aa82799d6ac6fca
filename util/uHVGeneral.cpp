#include "uHVGeneral.h"
