#include "uHVExceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the
// buffer); these overloads take whichever the C library provides.
[[maybe_unused]] std::string ErrorText(const char *result, const char *) { return result; }
[[maybe_unused]] std::string ErrorText(int result, const char *buffer) {
    return result == 0 ? std::string(buffer) : std::string();
}

} // namespace

std::string ExceptionClassName(const std::exception &e) {
    const char *mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    if (status != 0 || !demangled)
        return mangled;
    std::string name = demangled.get();
    // libstdc++ keeps its classes in an inline namespace ("std::__cxx11::").
    static constexpr std::string_view Inline = "std::__cxx11::";
    if (name.compare(0, Inline.size(), Inline) == 0)
        name = "std::" + name.substr(Inline.size());
    return name;
}

std::string SysErrorMessage(int errnum) {
    char buffer[256] = {};
    std::string text = ErrorText(strerror_r(errnum, buffer, sizeof buffer), buffer);
    if (text.empty())
        text = "Unknown error " + std::to_string(errnum);
    return text;
}
