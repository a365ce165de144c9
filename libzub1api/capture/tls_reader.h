// A TLS connection: its records read in both directions, decrypted when the
// key log holds the session's keys, measured turn by turn when not.
//
// The handshake is read from its plaintext records: the ClientHello (the
// client random that names the session in the key log, the server name),
// the ServerHello (version, cipher suite, server random, ALPN in TLS 1.2).
// Then:
//
// - With the session's keys and a suite that is decrypted (tls_crypto.h),
//   every record is opened: TLS 1.3's handshake records with the handshake
//   traffic secrets (EncryptedExtensions gives the ALPN, each side's
//   Finished switches it to its application secret, KeyUpdate to the next
//   one), TLS 1.2's after each side's ChangeCipherSpec with the keys
//   expanded from the master secret. The application data goes to an
//   HTTP/1.x or HTTP/2 reader chosen by ALPN (by the client's first bytes
//   when there is none), whose exchanges carry https URLs.
// - Without keys (no key log, a session not in it, a suite not decrypted,
//   or a record that failed its authentication tag, from that record on),
//   each turn of the conversation is one exchange: a flight of application
//   data from the client and the server's flight that follows it, up to the
//   client's next flight. Its URL is https://<server name>/ (without one,
//   the address and port); status and type are unknown. Its received bytes
//   are all the server sent since the turn before (the first turn's
//   include the handshake).
//
// Either way, ssl is the time from the ClientHello to the client's
// Finished: decrypted, the record that holds it; without keys, TLS 1.3's
// first protected client record and TLS 1.2's first client record after its
// ChangeCipherSpec. A connection that carried no exchange at all (a failed
// handshake, a connection opened and never used) is one turn-like exchange
// of its own, as if read without keys.
//
// When the key log may still grow (a live capture), a session whose keys
// are not there yet when its first protected record comes waits for them
// up to KEY_WAIT of capture time: its bytes are held (at most MAX_HELD) and
// read once the keys come or the wait is over.
#ifndef WQ5_LIBZUB1API_CAPTURE_TLS_READER_H
#define WQ5_LIBZUB1API_CAPTURE_TLS_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libzub1api/capture/exchange.h"
#include "libzub1api/capture/keylog.h"
#include "libzub1api/capture/tls_crypto.h"

namespace zub1sim {
namespace capture {

class HttpReader;
class H2Reader;

// True when `data` (the first bytes a client sent) begins a TLS handshake
// record holding a ClientHello; needs at least 6 bytes.
bool startsClientHello(const uint8_t* data, size_t size);

class TlsReader {
public:
    static constexpr Micros KEY_WAIT = 3 * 1000000LL;
    static constexpr size_t MAX_HELD = 1024 * 1024;
    static constexpr size_t MAX_MESSAGE = 64 * 1024;  // a handshake message whose content is read

    struct Setup {
        const KeyLog* keys = nullptr;  // null: no key log given
        bool keysMayArrive = false;    // the key log may still grow: wait for missing keys
        std::string server;            // the server's address as text, and its port: the URL without a name
        bool v6 = false;
        uint16_t port = 443;
    };

    TlsReader(ExchangeEvents& events, const Setup& setup, Micros helloTime);
    ~TlsReader();
    TlsReader(const TlsReader&) = delete;
    TlsReader& operator=(const TlsReader&) = delete;

    void client(const uint8_t* data, size_t size, Micros now);
    void server(const uint8_t* data, size_t size, Micros now);

    // The capture missed bytes: what is under way is incomplete, and the
    // record boundaries are lost with them: nothing more is read.
    void gap();
    // The connection has ended (or is cut): what is under way ends.
    void end();
    void cut();

    // While the session waits for its keys: when the wait is over; NO_TIME
    // when it does not wait.
    Micros waitingUntil() const;
    // Looks for the keys again (the key log grew, or the wait is over at
    // `now`): the held bytes are read with them, or without.
    void retryKeys(Micros now);

    // ClientHello to the client's Finished, once known; else -1.
    int32_t sslMs() const { return m_sslMs; }
    const std::string& serverName() const { return m_serverName; }
    // Too many HTTP/1.x requests waited for their answers: the connection
    // is to be cut.
    bool overflowed() const;

    // The bytes held: records being put together, held bytes, the readers
    // of the decrypted data (their exchanges are charged on their own).
    size_t heldBytes() const;

    struct Direction;
    struct Forward;

private:
    enum class Mode { HANDSHAKE, WAITING, DECRYPT, TURNS, LOST };
    struct Held {
        bool fromClient;
        Micros time;
        std::string bytes;
    };

    void feed(Direction& d, const uint8_t* data, size_t size, Micros now);
    void record(Direction& d, const uint8_t* header, const uint8_t* body, Micros now);
    void handshakeBytes(Direction& d, const uint8_t* data, size_t size, Micros now);
    void message(Direction& d, uint8_t type, const uint8_t* body, size_t size, Micros now);
    void serverHello(const uint8_t* body, size_t size);
    void encryptedExtensions(const uint8_t* body, size_t size);
    void decide(Micros now);
    bool startDecrypting();
    void decryptRecord(Direction& d, const uint8_t* header, const uint8_t* body, size_t size, Micros now);
    // From here on the connection is read turn by turn; `reason` is
    // counted (COUNT_KINDS: nothing, it was counted already).
    void fallBack(Count reason);
    std::string turnUrl() const;
    void alone(Exchange::Fate fate);
    void applicationData(Direction& d, const uint8_t* data, size_t size, Micros now);
    void turnRecord(Direction& d, const uint8_t* header, Micros now);
    void handshakeDone(Micros now);
    void finishTurn();
    void hold(bool fromClient, const uint8_t* data, size_t size, Micros now);
    void innerGap();

    std::unique_ptr<Forward> m_forward;
    const Setup m_setup;
    const Micros m_hello;
    Mode m_mode = Mode::HANDSHAKE;
    std::unique_ptr<Direction> m_client;
    std::unique_ptr<Direction> m_server;

    // What the handshake told.
    std::string m_serverName;
    uint8_t m_clientRandom[32] = {};
    uint8_t m_serverRandom[32] = {};
    bool m_haveClientRandom = false;
    bool m_haveServerHello = false;
    bool m_tls13 = false;
    uint16_t m_version = 0;
    uint16_t m_suiteId = 0;
    const CipherSuite* m_suite = nullptr;
    std::string m_alpn;
    int32_t m_sslMs = -1;
    bool m_clientFinished = false;
    bool m_lostBytes = false;  // a gap: the connection's own exchange, if it made none, is incomplete

    // Decrypting.
    KeyLog::Keys m_keys;
    std::unique_ptr<HttpReader> m_http;
    std::unique_ptr<H2Reader> m_h2;
    bool m_innerDone = false;

    // Waiting for keys.
    Micros m_waitUntil = NO_TIME;
    std::vector<Held> m_held;
    size_t m_heldBytes = 0;

    // Turns.
    std::shared_ptr<Exchange> m_turn;
    bool m_turnAnswered = false;  // the server's flight of the turn began
    int64_t m_serverBytes = 0;       // every record the server sent, headers included
    int64_t m_serverBytesTaken = 0;  // of them, counted in turns already
    uint64_t m_exchanges = 0;     // exchanges this connection made, turns or decrypted
};

}  // namespace capture
}  // namespace zub1sim

#endif
