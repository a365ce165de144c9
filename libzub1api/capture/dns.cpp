// DNS messages are taken apart with libtins, which reads names with their
// compression; a message it cannot read is left alone.
#include "libzub1api/capture/dns.h"

#include <cctype>

#include <tins/dns.h>
#include <tins/exceptions.h>

namespace zub1sim {
namespace capture {
namespace {

// A rough per-entry cost of a map node with its key. Each entry adds this plus its key's length to
// m_heldBytes, and eviction subtracts the same amount.
constexpr size_t ENTRY_BYTES = 96;  // a remembered key with its node, roughly

}  // namespace

std::string DnsBook::nameKey(const std::string& client, std::string name)
{
    // Lowercasing and dropping a trailing dot make "Example.com." and "example.com" one key. The
    // client prefix keeps clients' answers apart.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty() && name.back() == '.') name.pop_back();
    return client + ' ' + name;
}

void DnsBook::packet(const Packet& datagram, Micros time)
{
    const bool answer = datagram.source.port == 53;
    if (!answer && datagram.destination.port != 53) return;
    if (datagram.captured == 0) return;
    const Endpoint& client = answer ? datagram.destination : datagram.source;
    const std::string clientText = addressText(client, datagram.v6);
    try {
        const Tins::DNS message(datagram.payload, datagram.captured);
        // A query is keyed by client address, DNS id and client port, so an answer matches only
        // the query from the same socket.
        const std::string query = clientText + ' ' + std::to_string(message.id()) + ' ' + std::to_string(client.port);
        if (message.type() == Tins::DNS::QUERY) {
            // A repeated query keeps its first time and is not queued again, so each key appears
            // once in m_queryOrder.
            if (m_queries.emplace(query, time).second) {
                m_queryOrder.push_back(query);
                m_heldBytes += ENTRY_BYTES + query.size();
            }
            if (m_queryOrder.size() > MAX_REMEMBERED) {
                m_heldBytes -= ENTRY_BYTES + m_queryOrder.front().size();
                m_queries.erase(m_queryOrder.front());
                m_queryOrder.pop_front();
            }
            return;
        }
        const auto asked = m_queries.find(query);
        // An answer with no remembered query, or with no answer records, changes nothing.
        if (asked == m_queries.end() || message.answers_count() == 0) return;
        for (const Tins::DNS::query& question : message.queries()) {
            const std::string key = nameKey(clientText, question.dname());
            // A name answered again gets new times but keeps its place in m_answerOrder, so
            // eviction follows first answer.
            if (m_answers.count(key) == 0) {
                m_answerOrder.push_back(key);
                m_heldBytes += ENTRY_BYTES + key.size();
            }
            m_answers[key] = Answer{asked->second, time};
            if (m_answerOrder.size() > MAX_REMEMBERED) {
                m_heldBytes -= ENTRY_BYTES + m_answerOrder.front().size();
                m_answers.erase(m_answerOrder.front());
                m_answerOrder.pop_front();
            }
        }
    } catch (const std::exception&) {
        // Not DNS after all, or cut short: nothing to remember.
    }
}

int32_t DnsBook::phase(const std::string& client, const std::string& host, Micros before, Micros& asked) const
{
    if (host.empty() || before == NO_TIME) return -1;
    const auto found = m_answers.find(nameKey(client, host));
    if (found == m_answers.end()) return -1;
    const Answer& answer = found->second;
    // An answer after `before`, or more than WINDOW before it, belongs to another connection. For
    // example, an answer at 10 s and `before` at 75 s are 65 s apart, so the result is -1.
    if (answer.answer > before || before - answer.answer > WINDOW) return -1;
    asked = answer.query;
    return spanMs(answer.query, answer.answer);
}

}  // namespace capture
}  // namespace zub1sim
