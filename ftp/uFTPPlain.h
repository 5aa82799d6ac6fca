// Plain FTP: the rules of the FTP control connection, which FTP over TLS
// (uFTPOverTLS) shares.
//
// - HOST (RFC 7151) right after the greeting, before the login: curl has no
//   command before USER, so the session sends it on the control socket
//   itself and reads the answer there. Any complete answer lets the session
//   go on (500/502, or 530 before a login); none within the reply time ends
//   the connection. Sent on plain FTP and explicit TLS (in clear text, before
//   AUTH, so that the server can choose its certificate by the name).
// - Active mode on plain FTP: the server connects to the address of our end
//   of the control connection, and only a connection from the server's own
//   address is taken.
// - TYPE A before STOR (the bytes are already CR LF, see uVarnelFTP.h).
// - Whether a failed STOR may have left a file: STOR went out and was not
//   refused at once.
// - DELE deletes a file; RNFR and RNTO rename one. RNTO refused for good
//   after RNFR was accepted reads as a server that does not rename over an
//   existing file (TargetBlockedRename).
// - SIZE, after TYPE I, tells the size of a file as the server holds it.
//
// Internal to ftp/. Threads: as TFTPSession.
#pragma once

#include "uFTPSession.h"

#include <sys/socket.h>

class TFTPPlainSession : public TFTPSession {
public:
    explicit TFTPPlainSession(TFTPSessionSetup ASetup);
    ~TFTPPlainSession() override;

    bool StoreMayHaveLeftFile() const override;
    bool StoreRefusedForGood() const override;
    bool RefusedForGood(const EFTPError &AError) const override;
    bool TargetBlockedRename(const EFTPError &AError) const override;

protected:
    std::vector<std::string> DeleteCommands(const std::string &ARemoteName) const override;
    std::vector<std::string> RenameCommands(const std::string &AFrom,
                                            const std::string &ATo) const override;
    std::vector<std::string> SizeCommands() const override;
    void Configure(CURL *ACurl) override;
    const char *Protocol() const override { return "ftp"; }
    std::string BaseURL() const override;
    curl_slist *StoreCommands() override;
    void RequestStarting() override;
    std::string Explanation(CURLcode ACode) const override;
    void ReplyLine(const std::string &ALine) override;
    void CommandSent(const char *AData, std::size_t ASize) override;
    bool ConnectTimedOut() const override { return FHostTimedOut; }
    // Whether HOST is sent after the greeting (not with implicit TLS).
    virtual bool AnnouncesHost() const { return true; }

private:
    static int SocketOption(void *AUser, curl_socket_t ASocket, curlsocktype APurpose);
    static int CloseSocket(void *AUser, curl_socket_t ASocket);
    void Greeting();
    void AnnounceHost();
    // The current control connection's socket, or CURL_SOCKET_BAD.
    curl_socket_t ControlSocket() const;

    curl_slist *FTypeCommand = nullptr;
    // The sockets curl has opened for connections and not yet closed; the
    // newest one is the control connection while the greeting comes in.
    std::vector<curl_socket_t> FSockets;
    // The server's address on the control connection.
    sockaddr_storage FServerAddress{};
    bool FHaveServerAddress = false;
    // Why the HOST exchange ended the connection; whether the answer's time
    // ran out.
    std::string FHostFailure;
    bool FHostTimedOut = false;
    // A data connection from elsewhere than the server, refused.
    std::string FRefusedPeer;
    // The store: STOR was sent, and whether its first answer refused it.
    bool FStoreSent = false;
    bool FStoreAnswered = false;
    bool FStoreRefused = false;
    // The first answer to STOR.
    std::string FStoreAnswer;
    // The last command sent, and the final answer to it.
    std::string FLastCommand;
    std::string FLastAnswer;
};
