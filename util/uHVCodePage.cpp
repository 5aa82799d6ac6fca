#include "uHVCodePage.h"
