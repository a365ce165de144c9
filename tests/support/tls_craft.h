// Real TLS sessions for the capture tests: a client and a server made with
// OpenSSL's libssl, talking through memory BIOs, their bytes written as the
// TCP packets of a connection (tests/support/packet_craft.h) at the test's
// times. The client's key log lines are what curl would write to
// SSLKEYLOGFILE.
#ifndef WQ5_TESTS_TLS_CRAFT_H
#define WQ5_TESTS_TLS_CRAFT_H

#include <functional>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tests/support/packet_craft.h"

namespace wq5test {

struct TlsSetup {
    int version = TLS1_3_VERSION;  // the only version the client offers
    std::string cipherList;        // TLS 1.2 suites, OpenSSL's names; empty: its defaults
    std::string cipherSuites;      // TLS 1.3 suites; empty: its defaults
    std::string alpn;              // offered by the client and taken by the server; empty: none
    std::string clientGroups, serverGroups;  // different first groups make a HelloRetryRequest
    std::string serverName = "tls.example";
};

// A throw-away EC certificate and key, made once.
struct TlsIdentity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    static const TlsIdentity& get()
    {
        static const TlsIdentity identity = [] {
            TlsIdentity made;
            made.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
            made.certificate = X509_new();
            ASN1_INTEGER_set(X509_get_serialNumber(made.certificate), 1);
            X509_gmtime_adj(X509_getm_notBefore(made.certificate), 0);
            X509_gmtime_adj(X509_getm_notAfter(made.certificate), 86400);
            X509_set_pubkey(made.certificate, made.key);
            X509_NAME* name = X509_get_subject_name(made.certificate);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tls.example"),
                                       -1, -1, 0);
            X509_set_issuer_name(made.certificate, name);
            X509_sign(made.certificate, made.key, EVP_sha256());
            return made;
        }();
        return identity;
    }
};

class TlsSession {
public:
    // Changes the bytes of a flight as the capture sees them (the peer
    // gets them unchanged).
    using Tamper = std::function<void(std::string& bytes)>;

    TlsSession(Tcp& conn, const TlsSetup& setup) : m_conn(conn)
    {
        const TlsIdentity& identity = TlsIdentity::get();
        m_clientCtx = SSL_CTX_new(TLS_client_method());
        m_serverCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(m_clientCtx, setup.version);
        SSL_CTX_set_max_proto_version(m_clientCtx, setup.version);
        if (!setup.cipherList.empty()) SSL_CTX_set_cipher_list(m_clientCtx, setup.cipherList.c_str());
        if (!setup.cipherSuites.empty()) SSL_CTX_set_ciphersuites(m_clientCtx, setup.cipherSuites.c_str());
        if (!setup.clientGroups.empty()) SSL_CTX_set1_groups_list(m_clientCtx, setup.clientGroups.c_str());
        if (!setup.serverGroups.empty()) SSL_CTX_set1_groups_list(m_serverCtx, setup.serverGroups.c_str());
        SSL_CTX_set_security_level(m_serverCtx, 0);
        SSL_CTX_set_security_level(m_clientCtx, 0);
        SSL_CTX_set_cipher_list(m_serverCtx, "ALL");
        SSL_CTX_use_certificate(m_serverCtx, identity.certificate);
        SSL_CTX_use_PrivateKey(m_serverCtx, identity.key);
        SSL_CTX_set_keylog_callback(m_clientCtx, [](const SSL* ssl, const char* line) {
            static_cast<TlsSession*>(SSL_get_app_data(ssl))->m_keyLog += std::string(line) + "\n";
        });
        m_alpn = setup.alpn;
        if (!m_alpn.empty()) {
            const std::string wire = std::string(1, static_cast<char>(m_alpn.size())) + m_alpn;
            SSL_CTX_set_alpn_protos(m_clientCtx, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size()));
            SSL_CTX_set_alpn_select_cb(
                m_serverCtx,
                [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                   void*) {
                    *out = in + 1;
                    *outlen = in[0];
                    return inlen > 0 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
                },
                nullptr);
        }
        m_client = SSL_new(m_clientCtx);
        m_server = SSL_new(m_serverCtx);
        SSL_set_app_data(m_client, this);
        SSL_set_tlsext_host_name(m_client, setup.serverName.c_str());
        SSL_set_bio(m_client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_bio(m_server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(m_client);
        SSL_set_accept_state(m_server);
    }
    ~TlsSession()
    {
        SSL_free(m_client);
        SSL_free(m_server);
        SSL_CTX_free(m_clientCtx);
        SSL_CTX_free(m_serverCtx);
    }
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // The handshake, its flights a millisecond apart from `ms` on (the
    // server's tickets of TLS 1.3 in its last flight); returns the time of
    // the client's last flight, the one with its Finished.
    int64_t handshake(int64_t ms)
    {
        int64_t finished = -1;
        for (int round = 0; round < 10; ++round) {
            SSL_do_handshake(m_client);
            if (flight(true, ms, nullptr)) finished = ms++;
            SSL_do_handshake(m_server);
            const bool sent = flight(false, ms, nullptr);
            if (sent) ++ms;
            if (SSL_is_init_finished(m_client) && SSL_is_init_finished(m_server) && !sent) break;
        }
        return finished;
    }

    void clientSends(int64_t ms, const std::string& data, const Tamper& tamper = nullptr)
    {
        SSL_write(m_client, data.data(), static_cast<int>(data.size()));
        flight(true, ms, tamper);
        drainReads(m_server);
    }
    void serverSends(int64_t ms, const std::string& data, const Tamper& tamper = nullptr)
    {
        SSL_write(m_server, data.data(), static_cast<int>(data.size()));
        flight(false, ms, tamper);
        drainReads(m_client);
    }
    // The client's next data carries a KeyUpdate that asks the server for one too.
    void clientKeyUpdate() { SSL_key_update(m_client, SSL_KEY_UPDATE_REQUESTED); }

    const std::string& keyLog() const { return m_keyLog; }
    // Every byte the server sent, handshake included.
    size_t serverBytes() const { return m_serverBytes; }
    std::string cipherName() const { return SSL_get_cipher_name(m_client); }
    std::string versionName() const { return SSL_get_version(m_client); }

private:
    // What `from` wrote since, as packets at `ms` (at most 1400 bytes each);
    // false when it wrote nothing.
    bool flight(bool fromClient, int64_t ms, const Tamper& tamper)
    {
        SSL* from = fromClient ? m_client : m_server;
        SSL* to = fromClient ? m_server : m_client;
        BIO* out = SSL_get_wbio(from);
        std::string bytes(BIO_ctrl_pending(out), '\0');
        if (bytes.empty()) return false;
        BIO_read(out, &bytes[0], static_cast<int>(bytes.size()));
        BIO_write(SSL_get_rbio(to), bytes.data(), static_cast<int>(bytes.size()));
        if (!fromClient) m_serverBytes += bytes.size();
        if (tamper) tamper(bytes);
        for (size_t at = 0; at < bytes.size(); at += 1400) {
            const std::string segment = bytes.substr(at, 1400);
            fromClient ? m_conn.client(ms, segment) : m_conn.server(ms, segment);
        }
        return true;
    }
    // The peer reads what came, so that it answers in turn.
    static void drainReads(SSL* ssl)
    {
        char buffer[16384];
        while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
    }

    Tcp& m_conn;
    SSL_CTX* m_clientCtx = nullptr;
    SSL_CTX* m_serverCtx = nullptr;
    SSL* m_client = nullptr;
    SSL* m_server = nullptr;
    std::string m_alpn;
    std::string m_keyLog;
    size_t m_serverBytes = 0;
};

}  // namespace wq5test

#endif
