// The exception class of every failure of the Retail Pro database access:
// provider registration, connection, statement preparation, execution and
// field access.
#pragma once

#include "uHVExceptions.h"

class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};
