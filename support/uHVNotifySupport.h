// Support notifications: one event posted to the maker's support service as
// an encrypted TLogRequest, and the outcome written to the log.
//
// Endpoint: HTTP POST of the envelope text to "http://" + SupportHost() +
// ":" + SupportPort() (root path). Built in: host "support.holvardsoftware.com",
// port "21502". Tests and tools move it with SetSupportEndpoint.
//
// Time-outs: a connection must be made within SupportConnectTimeoutMs()
// (5 s by default) and the whole exchange must end within
// SupportTotalTimeoutMs() (20 s by default), so an unresponsive service
// cannot hold the calling thread for long. SetSupportTimeouts changes them.
//
// The installation's identifiers, as this program sends them:
//   client identifier   the merchant ID of the configuration
//                       (SupportClientID(), ConnectorSettings.MerchantID);
//   machine identifier  MachineIdentifier(): 32 upper-case hex digits, an
//                       HMAC-SHA256 of /etc/machine-id (or
//                       /var/lib/dbus/machine-id, else the host name) keyed
//                       with this program's own text, so the raw machine ID
//                       never leaves the machine and stays stable across
//                       runs;
//   serial identifier   SupportSerialNumber  "VRP9-LNX-CONNECTOR"
//   product identifier  SupportProductID     "VarnelRPro9Connector"
//   installation text   SupportLicenseInfo   "Varnel connector for Retail Pro 9, Linux"
//
// Threads: a notifier holds only values set at construction, so separate
// notifiers may run in different threads; the endpoint and time-out
// settings may be read and written from any thread.
#pragma once

#include "uHVExceptions.h"

#include <cstddef>
#include <exception>
#include <string>

// The support service could not be reached, did not answer in time, or its
// answer was empty or too large.
class ESupportError : public Exception {
public:
    using Exception::Exception;
};

// The support service answered with an HTTP status outside 200..299.
class ESupportHTTPError : public ESupportError {
public:
    using ESupportError::ESupportError;
};

inline constexpr const char *DefaultSupportHost = "support.holvardsoftware.com";
inline constexpr const char *DefaultSupportPort = "21502";
inline constexpr long DefaultSupportConnectTimeoutMs = 5000;
inline constexpr long DefaultSupportTotalTimeoutMs = 20000;
// Answers beyond this size are refused rather than held in memory.
inline constexpr std::size_t MaxSupportAnswerBytes = 1024 * 1024;

inline constexpr const char *SupportSerialNumber = "VRP9-LNX-CONNECTOR";
inline constexpr const char *SupportProductID = "VarnelRPro9Connector";
inline constexpr const char *SupportLicenseInfo = "Varnel connector for Retail Pro 9, Linux";

// The message of an answer with an empty body.
inline constexpr const char *EmptyAnswerMessage =
    "The registration server is down for maintenance. Please try again later.";

std::string SupportHost();
std::string SupportPort();
// "http://" + host + ":" + port.
std::string SupportURL();
void SetSupportEndpoint(const std::string &AHost, const std::string &APort);
// Back to the built-in host and port.
void ResetSupportEndpoint();

long SupportConnectTimeoutMs();
long SupportTotalTimeoutMs();
// Values of 0 or less restore the defaults.
void SetSupportTimeouts(long AConnectMs, long ATotalMs);

// The installation's client identifier: ConnectorSettings.MerchantID. Read
// it in the thread that owns the settings (the main thread).
std::string SupportClientID();
// See the unit comment. Computed once; thread-safe; never throws.
std::string MachineIdentifier();

class TSupportNotifier {
public:
    // An empty AHardwareSignature is replaced by MachineIdentifier().
    TSupportNotifier(std::string ASerialNumber, std::string AProductID, std::string AVersion,
                     std::string ALicenseInfo, std::string AHardwareSignature);
    // The notifier for this installation: the fixed serial, product and
    // installation texts and the machine identifier.
    explicit TSupportNotifier(std::string AVersion);

    // Sends one event and logs the outcome:
    //   success                  level 1, INFO, empty area: "Support notification sent"
    //   answer is not a success  LogError("Support notification failed: " + ResponseText, "")
    //   any other failure        LogException(e, "TSupportNotifier.Log")
    // Blocks the calling thread for the exchange (bounded by the time-outs);
    // never throws.
    void Log(const std::string &AClientID, int ALevel, const std::string &AMessage,
             const std::string &ALogType, const std::string &AArea) noexcept;
    void Alert(const std::string &AClientID, int ALevel, const std::string &AMessage,
               const std::string &AArea) noexcept;
    void Info(const std::string &AClientID, int ALevel, const std::string &AMessage,
              const std::string &AArea) noexcept;
    void Warning(const std::string &AClientID, int ALevel, const std::string &AMessage,
                 const std::string &AArea) noexcept;
    // Level 0.
    void Error(const std::string &AClientID, const std::string &AMessage,
               const std::string &AArea) noexcept;
    // Level 0; the message is the class name of E, ": " and its message.
    void Exc(const std::string &AClientID, const std::exception &E,
             const std::string &AArea) noexcept;

    const std::string &LicenseInfo() const { return FLicenseInfo; }
    void SetLicenseInfo(const std::string &AValue) { FLicenseInfo = AValue; }
    const std::string &HardwareSignature() const { return FHardwareSignature; }
    const std::string &SerialNumber() const { return FSerialNumber; }
    const std::string &ProductID() const { return FProductID; }
    const std::string &Version() const { return FVersion; }

private:
    std::string FLicenseInfo;
    std::string FHardwareSignature;
    std::string FSerialNumber;
    std::string FProductID;
    std::string FVersion;
};

// One HTTP POST of ABody to AURL within the time-outs; the answer's body.
// Throws ESupportError for transport failures and time-outs and
// ESupportHTTPError for a status outside 200..299.
std::string PostToSupport(const std::string &AURL, const std::string &ABody);
