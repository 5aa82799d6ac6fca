// The root of the system's own exception classes and the class-name lookup
// that the log uses to say what failed.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

// Base of every exception the system raises. The message is the text the
// log and message boxes show.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &message) : std::runtime_error(message) {}
    const std::string Message() const { return what(); }
};

// A conversion of text to a number or date failed.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A value is outside the range that an operation accepts.
class ERangeError : public Exception {
public:
    using Exception::Exception;
};

// A file could not be created or opened; the message names the file.
class EFCreateError : public Exception {
public:
    using Exception::Exception;
};
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

// A read or write on an open file failed.
class EInOutError : public Exception {
public:
    using Exception::Exception;
};

// The dynamic type name of `e`, demangled, without namespace for the
// system's own classes (for example "ELPadException", "std::bad_alloc").
std::string ExceptionClassName(const std::exception &e);

// Text of an errno value ("No such file or directory").
std::string SysErrorMessage(int errnum);
