// A response whose outcome a test can set: the program itself only reads
// answers, so the outcome has no public setter.
#pragma once

#include "uHVAbstractResponse.h"

class TTestResponse : public TAbstractResponse {
public:
    using TAbstractResponse::TAbstractResponse;
    void SetResponseType(TResponseType AValue) { FResponseType = AValue; }
};
