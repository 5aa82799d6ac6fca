/*
 * Writes and reads the log request's ten own elements. The base class's GetAsString and
 * SetAsString call these two overrides to add the elements after the base fields and to read them
 * back. Reading sets only the fields whose element is present.
 */
#include "uHVLogRequest.h"

#include "uHVGeneral.h"
#include "uHVLogging.h"

void TLogRequest::ReadPropertiesFromXML(pugi::xml_node ANode) {
    if (const pugi::xml_node node = FindChildNode(ANode, "EventDatetime"))
        FEventDatetime = node.child_value();
    // An absent Level keeps FLevel. Only a present element whose text TryStrToInt rejects becomes
    // 1.
    if (const pugi::xml_node node = FindChildNode(ANode, "Level"))
        FLevel = TryStrToInt(node.child_value()).value_or(1);
    // An empty LogType element becomes LogTagInfo, while an absent one keeps the field.
    if (const pugi::xml_node node = FindChildNode(ANode, "LogType")) {
        FLogType = node.child_value();
        if (FLogType.empty())
            FLogType = LogTagInfo;
    }
    if (const pugi::xml_node node = FindChildNode(ANode, "LogMessage"))
        FLogMessage = node.child_value();
    if (const pugi::xml_node node = FindChildNode(ANode, "Area"))
        FArea = node.child_value();
    // FindChildNode returns the first ClientID, which is the base element that GetAsString wrote
    // earlier.
    if (const pugi::xml_node node = FindChildNode(ANode, "ClientID"))
        FClientID = node.child_value();
    if (const pugi::xml_node node = FindChildNode(ANode, "SerialNum"))
        FSerialNumber = node.child_value();
    if (const pugi::xml_node node = FindChildNode(ANode, "ProductID"))
        FProductID = node.child_value();
    if (const pugi::xml_node node = FindChildNode(ANode, "Version"))
        FVersion = node.child_value();
    if (const pugi::xml_node node = FindChildNode(ANode, "LicenseInfo"))
        FLicenseInfo = node.child_value();
}

// The values are copied into the array, and each element is followed by a decoy. Level is written
// in decimal, for example -3 becomes "-3".
void TLogRequest::WritePropertiesToXML(pugi::xml_node AElement) {
    const std::pair<const char *, std::string> elements[] = {
        {"EventDatetime", FEventDatetime},
        {"Level", std::to_string(FLevel)},
        {"LogType", FLogType},
        {"LogMessage", FLogMessage},
        {"Area", FArea},
        {"ClientID", FClientID},
        {"SerialNum", FSerialNumber},
        {"ProductID", FProductID},
        {"Version", FVersion},
        {"LicenseInfo", FLicenseInfo},
    };
    for (const auto &[name, text] : elements) {
        AppendTextElement(AElement, name, text);
        AddDecoyElement(AElement);
    }
}
