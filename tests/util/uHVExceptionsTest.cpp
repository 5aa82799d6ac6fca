#include "uHVExceptions.h"
#include "uHVGeneral.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>

namespace {

std::string NameOfThrown(const std::function<void()> &thrower) {
    try {
        thrower();
    } catch (const std::exception &e) {
        return ExceptionClassName(e);
    }
    return "(nothing thrown)";
}

TEST(Exceptions, ClassNameIsTheDynamicType) {
    const struct {
        std::function<void()> Thrower;
        const char *Expected;
    } cases[] = {
        {[] { throw ELPadException("x"); }, "ELPadException"},
        {[] { throw EConvertError("x"); }, "EConvertError"},
        {[] { throw EFOpenError("x"); }, "EFOpenError"},
        {[] { throw Exception("x"); }, "Exception"},
        {[] { throw std::runtime_error("x"); }, "std::runtime_error"},
        {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {[] { throw std::out_of_range("x"); }, "std::out_of_range"},
        {[] { (void)std::string("abc").at(10); }, "std::out_of_range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(NameOfThrown(c.Thrower), c.Expected);
    }
}

TEST(Exceptions, MessageIsKept) {
    const ELPadException e("Exception in LPad: boom");
    const Exception &base = e;
    EXPECT_EQ(base.Message(), "Exception in LPad: boom");
    EXPECT_STREQ(base.what(), "Exception in LPad: boom");
}

TEST(Exceptions, SysErrorMessageNamesTheError) {
    EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
    EXPECT_EQ(SysErrorMessage(EACCES), "Permission denied");
    const std::string unknown = SysErrorMessage(987654);
    EXPECT_NE(unknown.find("987654"), std::string::npos) << unknown;
}

} // namespace
