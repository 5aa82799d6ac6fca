// The one request this program sends: an event for the support service's
// log. Its own elements follow the base elements, each followed by a decoy:
// EventDatetime, Level, LogType, LogMessage, Area, ClientID, SerialNum,
// ProductID, Version, LicenseInfo.
//
// The document therefore holds two "ClientID" elements: the first carries
// the base class's ClientID, the second this class's own. Reading takes the
// first for both, so a request read back from its own text has the base
// identifier in its own ClientID too. The support notifier leaves the base
// identifier empty and puts the client's identifier in the second element.
#pragma once

#include "uHVAbstractRequest.h"

#include <cstdint>
#include <string>

class TLogRequest : public TAbstractRequest {
public:
    TLogRequest() { FRequestType = rqLogRequest; }

    const std::string &SerialNumber() const { return FSerialNumber; }
    void SetSerialNumber(const std::string &AValue) { FSerialNumber = AValue; }
    const std::string &EventDatetime() const { return FEventDatetime; }
    void SetEventDatetime(const std::string &AValue) { FEventDatetime = AValue; }
    std::int32_t Level() const { return FLevel; }
    void SetLevel(std::int32_t AValue) { FLevel = AValue; }
    const std::string &LogType() const { return FLogType; }
    void SetLogType(const std::string &AValue) { FLogType = AValue; }
    const std::string &LogMessage() const { return FLogMessage; }
    void SetLogMessage(const std::string &AValue) { FLogMessage = AValue; }
    const std::string &Area() const { return FArea; }
    void SetArea(const std::string &AValue) { FArea = AValue; }
    // The log request's own client identifier; hides the base class's.
    // Reach that one through a TAbstractRequest reference.
    const std::string &ClientID() const { return FClientID; }
    void SetClientID(const std::string &AValue) { FClientID = AValue; }
    const std::string &ProductID() const { return FProductID; }
    void SetProductID(const std::string &AValue) { FProductID = AValue; }
    const std::string &Version() const { return FVersion; }
    void SetVersion(const std::string &AValue) { FVersion = AValue; }
    const std::string &LicenseInfo() const { return FLicenseInfo; }
    void SetLicenseInfo(const std::string &AValue) { FLicenseInfo = AValue; }

protected:
    // Absent elements leave their fields unchanged. "Level" that is not a
    // decimal integer reads as 1; an empty "LogType" reads as " INFO    ".
    void ReadPropertiesFromXML(pugi::xml_node ANode) override;
    void WritePropertiesToXML(pugi::xml_node AElement) override;

private:
    std::string FSerialNumber;
    std::string FEventDatetime;
    std::int32_t FLevel = 0;
    std::string FLogType;
    std::string FLogMessage;
    std::string FArea;
    // Shadows TAbstractRequest::FClientID on purpose (see the unit comment).
    std::string FClientID;
    std::string FProductID;
    std::string FVersion;
    std::string FLicenseInfo;
};
