#!/usr/bin/env bash
# scripts/mutants.sh [--check] [FILTER]: puts the small faults listed below
# into the sources one at a time, rebuilds build-mutants/ (RelWithDebInfo,
# no benchmark) and runs the plain test suite until its first failure. A
# fault the suite notices is CAUGHT, one it lets through MISSED, one whose
# original text is not found exactly once in its file (or that does not
# build) STALE. The tests run in the order they are declared, the quick
# unit tests first, rather than ctest's longest-first order: a fault caught
# early then does not wait for the package or fleet test to end. The file
# is restored after every fault, also when the run is interrupted. FILTER,
# a regular expression, selects faults by name; --check only looks each
# fault's text up, without building. Exits non-zero when any fault is
# missed or stale.
#
# Environment: MUTANTS_BUILD_DIR (build-mutants), MUTANTS_TEST_TIMEOUT
# (seconds per test program, 60: a hang counts as caught), MUTANTS_CTEST_ARGS
# (more ctest arguments, none by default; "-LE live|package" leaves out the
# live capture tests, which lose packets on a busy machine, and the package
# test, when the faults at hand are elsewhere).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

build=${MUTANTS_BUILD_DIR:-build-mutants}
test_timeout=${MUTANTS_TEST_TIMEOUT:-60}
read -r -a ctest_args <<<"${MUTANTS_CTEST_ARGS:-}"
check_only=0
if [[ ${1:-} == --check ]]; then
    check_only=1
    shift
fi
filter=${1:-}

work=$(mktemp -d)
current=""  # the file that holds a fault right now
restore() {
    if [[ -n $current ]]; then
        # A plain copy gets a new time stamp, so ninja rebuilds the file.
        cp "$work/original" "$current"
        current=""
    fi
}
trap 'restore; rm -rf "$work"' EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM

# One fault per block: "== NAME FILE", the original text as "- " lines, the
# replacement as "+ " lines (none: the text is deleted). The original must
# occur exactly once in the file.
cat >"$work/faults" <<'FAULTS'
== dw-cutback-target src/mdwriter.cpp
- m_cutTo = end >= left ? end - left : -1;
+ m_cutTo = end >= left ? end - left + 1 : -1;
== dw-cut-pads src/mdwriter.cpp
-     if (status.size > m_cutTo && ioTruncate(m_fd, m_cutTo) != 0)
+     if (ioTruncate(m_fd, m_cutTo) != 0)
== dw-size-limit-compare src/mdwriter.cpp
- stat64(name.c_str(), &status) == 0 && status.st_size > m_maxSizeBytes;
+ stat64(name.c_str(), &status) == 0 && status.st_size >= m_maxSizeBytes;
== dw-removed-file-unnoticed src/mdwriter.cpp
-         if (status.links == 0)
-             return true;
== dw-day-change-ignored src/mdwriter.cpp
-     if (periodStart > m_openPeriod || m_stream == nullptr)
+     if (m_stream == nullptr)
== dw-retention-day-off src/mdwriter.cpp
- static_cast<wq5_time_t>(keepDays), SECONDS_PER_DAY, &span
+ static_cast<wq5_time_t>(keepDays) - 1, SECONDS_PER_DAY, &span
== dw-retention-any-suffix src/mdwriter.cpp
-     if (dot == nullptr || suffix != dot + 1)
+     if (dot == nullptr)
== dw-lost-count-kept src/mdwriter.cpp
-             m_lostRecords = 0;
== dw-resumed-trace-class src/mdwriter.cpp
-                 if (mask & TRC_ERROR)
-                     TRC1_Printf(&blk, __LINE__, "Log file writing resumed;
+                 if (mask & TRC_INFO)
+                     TRC1_Printf(&blk, __LINE__, "Log file writing resumed;
== dw-interrupted-write-lost src/mdwriter.cpp
-         if (written < 0 && errno == EINTR)
-             continue;
== dw-short-write-accepted src/mdwriter.cpp
-         while (next < count && left >= records[next].iov_len - into) {
+         while (next < count && left > 0) {
== dw-rest-of-table-dropped src/mdwriter.cpp
-         recordLost(i, CollectorMetrics::WRITE_FAILED, error, failures);
-         ++i;
+         recordLost(i, CollectorMetrics::WRITE_FAILED, error, failures);
+         break;
== dw-batch-unchecked src/mdwriter.cpp
-         if (i > 0 || !firstChecked) {
+         if (!firstChecked) {
== dw-batch-size-uncounted src/mdwriter.cpp
-         pending += static_cast<int64_t>(records[i].iov_len);
== dw-batch-split-lost src/mdwriter.cpp
-                 writePending(records, from, i, failures);
== dw-parseseq-nondigits src/mdwriter.cpp
-     for (; *end != '\0' && *end != '.'; ++end)
-         if (!isDecimalDigit(*end))
-             return 0;
+     while (*end != '\0' && *end != '.')
+         ++end;
== dw-next-seq-skips src/mdwriter.cpp
-         name = buildName(date, latest + 1);
+         name = buildName(date, latest + 2);
== dw-first-file-numbered src/mdwriter.cpp
-     if (seq > 0)
+     if (seq >= 0)
== dw-date-order src/mdwriter.cpp
- "%Y%m%d"
+ "%Y%d%m"
== dw-dir-slash-lost src/mdwriter.cpp
-     return dir + "/";
+     return dir;
== dw-megabyte-size src/mdwriter.cpp
- static const int64_t BYTES_PER_MB = 1048576;
+ static const int64_t BYTES_PER_MB = 1000000;
== dw-writer-unlocked src/mdwriter.cpp
- : m_lock(writer.m_mutex, true)
+ : m_lock(writer.m_mutex, false)
== url-query-keeps-mark src/murl.cpp
-         split.query = span(queryMark + 1, refMark);
+         split.query = span(queryMark, refMark);
== url-fragment-before-query src/murl.cpp
-     std::string::size_type refMark = find(text, length, '#', cursor);
+     std::string::size_type refMark = find(text, length, '#', 0);
== url-host-keeps-port src/murl.cpp
-         split.host = span(authority + 2, portColon != NONE ? portColon : pathStart);
+         split.host = span(authority + 2, pathStart);
== url-partial-keeps-mark src/murl.cpp
-     split.partialForm = span(0, firstQuery == NONE ? end : firstQuery);
+     split.partialForm = span(0, firstQuery == NONE ? end : firstQuery + 1);
== cfg-bool-lowercase src/mcfg.cpp
-     return value[0] == 'Y' || value[0] == 'y';
+     return value[0] == 'Y';
== cfg-negative-percent src/mcfg.cpp
-     if (m_logPercent < 0 || m_logPercent > 100) {
+     if (m_logPercent > 100) {
== cfg-subchar-default src/mcfg.cpp
-     m_subChar = QEN1_GetEnv(OPT_SUB_CHAR, DEFAULT_SUB_CHAR)[0];
+     m_subChar = QEN1_GetEnv(OPT_SUB_CHAR, DEFAULT_FIELD_DELIMITER)[0];
== cfg-keepdays-default src/mcfg.cpp
-     m_keepDays = leadingNumber<int>(QEN1_GetEnv(OPT_KEEPDAYS, DEFAULT_KEEPDAYS));
+     m_keepDays = leadingNumber<int>(QEN1_GetEnv(OPT_KEEPDAYS, DEFAULT_LOG_MAX_SIZE));
== cfg-number-wraps src/mcfg.cpp
-     if (value > std::numeric_limits<Int>::max())
-         return std::numeric_limits<Int>::max();
== cfg-hostname-ignored src/mcfg.cpp
-         if (gethostname(host, sizeof(host) - 1) == 0)
+         if (false)
== main-wrong-signal src/mmainunx.cpp
-     if (sigaction(SIGTERM, &action, nullptr) != 0)
+     if (sigaction(SIGINT, &action, nullptr) != 0)
== main-no-shutdown-trace src/mmainunx.cpp
-     traceShutdown();
-     return nullptr;
+     return nullptr;
== main-workpath-ignored src/mmainunx.cpp
-     if (workPath != nullptr && workPath[0] != '\0' && chdir(workPath) != 0) {
+     if (workPath != nullptr && workPath[0] != '\0' && false) {
== mutex-lock-ignored src/umutex.cpp
-     if (initially_locked)
-         lock();
+     (void)initially_locked;
== mutex-unlock-lost src/umutex.cpp
-     m_mutex.do_unlock();
-     m_locked = false;
+     m_locked = false;
== mdh-skip-boundary src/mdhandler.cpp
-         if (m_count < m_factor) {
+         if (m_count <= m_factor) {
== mdh-factor-row src/mdhandler.cpp
- {90, 10, true}
+ {90, 9, true}
== mdh-guid-cut src/mdhandler.cpp
-     m_lastGuid.assign(text, length).append(m_name, 0, GUID_MAX - length);
+     m_lastGuid.assign(text, length).append(m_name);
== mdh-replace-first-only src/mdhandler.cpp
-     for (char* at = strchr(text, from); at != nullptr; at = strchr(at + 1, from))
-         *at = to;
+     if (char* at = strchr(text, from))
+         *at = to;
== mdh-type-codes-swapped src/mdhandler.cpp
- "QOLB", "MSAU", "RLAU", "QOLC"
+ "QOLB", "RLAU", "MSAU", "QOLC"
== fmgr-no-callback-wait src/mfmgr.cpp
-     waitForCallbacks();
== fmgr-lost-registration-kept src/mdhandler.cpp
-         m_registrationLost();
== col-http-order src/mcolumns.h
-     {ColumnSource::HttpInt7, "http_int7", true},
-     {ColumnSource::HttpInt6, "http_int6", true},
+     {ColumnSource::HttpInt6, "http_int6", true},
+     {ColumnSource::HttpInt7, "http_int7", true},
== col-common-order src/mcolumns.h
-     {ColumnSource::LongMetric1, "wait_ms", true},
-     {ColumnSource::LongMetric2, "receive_ms", true},
+     {ColumnSource::LongMetric2, "receive_ms", true},
+     {ColumnSource::LongMetric1, "wait_ms", true},
== col-media-last-delimiter src/mdhandler.cpp
- (Last && I + 1 == N)
+ (Last && I + 2 == N)
== har-sizes-swapped libzub1api/har.cpp
-     e.httpInt[1] = amountOf(response, "bodySize");
-     e.httpInt[2] = amountOf(response, "headersSize");
+     e.httpInt[1] = amountOf(response, "headersSize");
+     e.httpInt[2] = amountOf(response, "bodySize");
== har-zone-sign libzub1api/har.cpp
- - offsetMinutes * 60;
+ + offsetMinutes * 60;
== har-304-not-document libzub1api/webpage.cpp
-     return ((status >= 200 && status <= 299) || status == 304) &&
+     return (status >= 200 && status <= 299) &&
== har-https-default-port libzub1api/webpage.cpp
-     const uint16_t fallback = isSecureScheme(scheme) ? 443 : 80;
+     const uint16_t fallback = 80;
== ts-full-inline-rejected libzub1api/tablescript.cpp
-         if (text.size() > field.width) {
+         if (text.size() >= field.width) {
== ts-u16-range libzub1api/tablescript.cpp
- 0, UINT16_MAX, number, error
+ 0, INT16_MAX, number, error
== ts-entrycount-equal libzub1api/tablescript.cpp
-     if (table.entryCount && *table.entryCount > static_cast<long long>(table.entries.size())) {
+     if (table.entryCount && *table.entryCount >= static_cast<long long>(table.entries.size())) {
== sim-status-unmatched libzub1api/simulator.cpp
-         {"unmatched", stats.unmatched},
+         {"unmatched", stats.invalid},
== sim-unregister-no-wait libzub1api/simulator.cpp
-     m_applCv.wait(lock, [&] { return appl->running <= appl->waitersInCallback; });
== sim-filter-service-ignored libzub1api/simulator.cpp
-         if (filter.protocol == protocol && filter.service == service) return &filter;
+         if (filter.protocol == protocol) return &filter;
== moq-detail-class libmoq/moq.cpp
-         {"detail", TRC_DETAIL}
+         {"detail", TRC_INFO}
== moq-empty-env-kept libmoq/moq.cpp
-     return (value != nullptr && *value != '\0') ? value : dflt;
+     return value != nullptr ? value : dflt;
== chk-gap-uncounted tools/wq5check_lib.cpp
-         if (seqs[i] > expected) {
+         if (seqs[i] > expected + 1) {
== read-files-by-name tools/wq5log.cpp
-         return std::tie(a.day, a.number) < std::tie(b.day, b.number);
+         return a.name < b.name;
== read-follow-stays-after-rollover tools/wq5log.cpp
-             const bool finish = relist && (laterOne || gone || now != tail.id);
+             const bool finish = relist && (gone || now != tail.id);
== read-later-link-ends-file tools/wq5log.cpp
-                 laterOne = lstat(it->path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
+                 laterOne = true;
== read-record-not-joined tools/wq5log.cpp
-         if (opened != nullptr && !endsWith(text, closing)) {
+         if (false) {
== read-record-cap-ignored tools/wq5log.cpp
-                 if (next + stop > MAX_RECORD) {
+                 if (false) {
== read-record-cap-at-the-limit tools/wq5log.cpp
-                 if (next + stop > MAX_RECORD) {
+                 if (next + stop >= MAX_RECORD) {
== read-long-line-rest-read tools/wq5log.cpp
-             m_skipLine = !final;
-             at = data.size();
+             m_skipLine = false;
+             at = data.size();
== read-any-file-type-read tools/wq5log.cpp
-         if (!S_ISREG(status.st_mode)) {
+         if (S_ISDIR(status.st_mode)) {
== read-links-followed tools/wq5log.cpp
-         fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
+         fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
== read-skip-said-every-poll tools/wq5log.cpp
-                 if (stillSkipped(file))
-                     continue;
== read-control-chars-raw tools/wq5log.cpp
-         } else if (c < 0x20 || c == 0x7F) {
+         } else if (c == 0x7F) {
== read-number-any-text tools/wq5log.cpp
-         if (text[i] < '0' || text[i] > '9')
-             return false;
-     return true;
+         if (text[i] == '\n')
+             return false;
+     return true;
== read-day-31-any-month tools/wq5log.cpp
-         d > daysInMonth(y, m))
+         d > 31)
== read-leap-every-fourth tools/wq5log.cpp
-     const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
+     const bool leap = y % 4 == 0;
== read-hour-24 tools/wq5log.cpp
- h > 23 || m > 59)
+ h > 24 || m > 59)
== read-until-inclusive tools/wq5log.cpp
- (hasUntil && start >= until)
+ (hasUntil && start > until)
== read-malformed-still-clean tools/wq5check_lib.h
-     bool clean() const { return torn + malformed + unnumbered + duplicates + gaps + misnamed == 0; }
+     bool clean() const { return torn + unnumbered + duplicates + gaps + misnamed == 0; }
== read-csv-bytes-not-utf8 tools/wq5cat.cpp
-             const std::string_view text = utf8Text(record.columns[i], m_scratch);
+             const std::string_view text = record.columns[i];
== read-csv-newline-unquoted tools/wq5cat.cpp
-             if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
+             if (text.find_first_of(",\"") == std::string_view::npos) {
== read-report-cells-raw tools/wq5report.cpp
-                 cell = wq5log::printable(cell);
+                 cell = std::string(cell);
== read-percentile-rank-floor tools/wq5report.cpp
- std::max<int64_t>(1, (percent * m_count + 99) / 100);
+ std::max<int64_t>(1, percent * m_count / 100);
== read-collector-follows-link src/mdwriter.cpp
- O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC
+ O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC
== cap-oldest-page-joined libzub1api/capture/pages.cpp
-             if (page == m_pages.end() || opener.number > page->items.front().exchange->number) page = it->second;
+             if (page == m_pages.end() || opener.number < page->items.front().exchange->number) page = it->second;
== cap-referer-query-dropped libzub1api/capture/pages.cpp
-         const auto range = m_open.equal_range(joinHash(exchange->client, exchange->referer));
+         const auto range = m_open.equal_range(joinHash(exchange->client, exchange->referer.substr(0, exchange->referer.find('?'))));
== cap-any-method-opens-page libzub1api/capture/pages.cpp
-     return !exchange.tls && exchange.method == "GET" && exchange.status == 200 &&
+     return !exchange.tls && exchange.status == 200 &&
== cap-any-2xx-opens-page libzub1api/capture/pages.cpp
-     return !exchange.tls && exchange.method == "GET" && exchange.status == 200 &&
+     return !exchange.tls && exchange.method == "GET" && exchange.status / 100 == 2 &&
== cap-page-age-from-last-join libzub1api/capture/pages.cpp
-     for (auto page = m_pages.begin(); m_going && page != m_pages.end() && now - page->opened >= MAX_AGE;) {
+     for (auto page = m_pages.begin(); m_going && page != m_pages.end() && now - page->lastJoin >= MAX_AGE;) {
== cap-page-object-limit libzub1api/capture/pages.cpp
-     if (page->joins && page->items.size() > MAX_OBJECTS) close(page);
+     if (page->joins && page->items.size() > MAX_OBJECTS + 1) close(page);
== cap-full-page-waits-idle libzub1api/capture/pages.cpp
-     return !page.open || now == NO_TIME || now - page.lastJoin >= m_idle;
+     return !page.joins || now == NO_TIME || now - page.lastJoin >= m_idle;
== cap-content-encoding-ignored libzub1api/capture/http_reader.cpp
-             exchange->contentEncoding.empty() ? static_cast<int64_t>(side.bodyBytes) : -1;
+             static_cast<int64_t>(side.bodyBytes);
== cap-pipeline-answers-newest libzub1api/capture/http_reader.cpp
-         const std::shared_ptr<Exchange>& exchange = m_waiting.front();
+         const std::shared_ptr<Exchange>& exchange = m_waiting.back();
== cap-chunked-ends-before-trailer libzub1api/capture/http_reader.cpp
-         s.on_message_complete = HttpReader::onMessageComplete;
+         s.on_message_complete = [](http_parser* p) { return (p->flags & F_CHUNKED) ? 0 : HttpReader::onMessageComplete(p); };
+         s.on_chunk_header = [](http_parser* p) { return p->content_length == 0 ? HttpReader::onMessageComplete(p) : 0; };
== cap-pending-limit-65 libzub1api/capture/http_reader.cpp
-             if (m_waiting.size() >= MAX_WAITING) {
+             if (m_waiting.size() > MAX_WAITING) {
== cap-answer-gap-keeps-waiting libzub1api/capture/http_reader.cpp
-     finishWaiting(Exchange::Fate::INCOMPLETE);
== cap-ack-beyond-gap-ignored libzub1api/capture/reassembly.cpp
-     if (m_fin != 0 && until > m_fin) {
-         skipTo(m_fin, now, sink);
-     } else {
-         skipTo(until, now, sink);
-     }
+     (void)until;
== cap-sni-slash-allowed libzub1api/capture/tls_reader.cpp
- [](char c) { return c > 0x20 && c < 0x7f && c != '/'; }
+ [](char c) { return c > 0x20 && c < 0x7f; }
== cap-vlan-tag-as-type libzub1api/capture/packet.cpp
-         type = be16(bytes + offset + 2);
+         type = be16(bytes + offset);
== cap-one-vlan-tag-only libzub1api/capture/packet.cpp
-     while (isVlan(type)) {
+     if (isVlan(type)) {
== cap-cooked2-offset libzub1api/capture/packet.cpp
-         return afterEthertype(bytes, size, 0, 20, packet);
+         return afterEthertype(bytes, size, 0, 16, packet);
== cap-connection-limit-per-worker libzub1api/capture/engine.cpp
- sequencerPool, MAX_CONNECTIONS / static_cast<size_t>(threads),
+ sequencerPool, MAX_CONNECTIONS,
== cap-finished-exchange-stays-with-worker libzub1api/capture/engine.cpp
-         exchange->memory.attach(m_sequencerPool);
== cap-memory-budget-ignored libzub1api/capture/tracker.cpp
-     while (m_oldest != nullptr && budget.mustCut(m_pool)) {
+     while (m_oldest != nullptr && false) {
== cap-budget-cut-at-the-limit libzub1api/capture/budget.h
-     bool over() const { return used() > mark(); }
+     bool over() const { return used() > m_limit; }
== cap-budget-only-largest-cuts libzub1api/capture/budget.h
-         if (pool.used() > mark() / static_cast<int64_t>(m_pools.empty() ? 1 : m_pools.size())) return true;
+         for (const Pool* other : m_pools) if (other->used() > pool.used()) return false;
+         return true;
== cap-snap-cut-said-each-time libzub1api/capture/source.cpp
-         if (captured >= length || m_said) return;
+         if (captured >= length) return;
== mx-lost-record-counted-written src/mmetrics.cpp
-         if (record.lost)
-             continue;
== mx-bound-exclusive src/mmetrics.cpp
-     while (bucket < BOUNDS && totalMs > BOUND_MS[bucket])
+     while (bucket < BOUNDS && totalMs >= BOUND_MS[bucket])
== mx-cut-failure-as-write-failure src/mdwriter.cpp
-             recordLost(i, CollectorMetrics::CUT_FAILED, errno, failures);
+             recordLost(i, CollectorMetrics::WRITE_FAILED, errno, failures);
== mx-file-written-in-place metrics/metrics_file.cpp
-     const std::string temp = temporaryName(path);
+     const std::string temp = path;
== br-single-quote-keeps-quotes libzub1api/browse/flags.cpp
-             word.append(text, i + 1, close - i - 1);
+             word.append(text, i, close - i + 1);
== br-no-sandbox-always libzub1api/browse/browser.cpp
-     if (root) args.push_back("--no-sandbox");
+     args.push_back("--no-sandbox");
== br-quiet-ignores-in-flight libzub1api/browse/session.cpp
-             if (record.loaded() && record.inFlight() == 0 && now - changed >= m_options.quiet) break;
+             if (record.loaded() && now - changed >= m_options.quiet) break;
== br-refused-as-other libzub1api/browse/visit.cpp
-     if (startsWith(code, "CONNECTION_REFUSED")) return Cause::REFUSED;
== br-h2-not-named libzub1api/browse/visit.cpp
-     if (p == "h2") return "HTTP/2";
== br-encoded-body-with-headers libzub1api/browse/visit.cpp
-     return r.encodedBytes - r.headerBytes;
+     return r.encodedBytes;
== br-ssl-outside-connect libzub1api/browse/visit.cpp
-     if (t.sslStart >= 0 && t.sslEnd >= 0) p.ssl = std::max(0.0, t.sslEnd - t.sslStart);
+     if (t.sslStart >= 0 && t.sslEnd >= 0) p.ssl = -1;
== h2-padding-counted libzub1api/capture/h2_reader.cpp
-     const int64_t bytes = static_cast<int64_t>(side.length) - ((side.flags & PADDED) != 0 ? 1 + side.dataPad : 0);
+     const int64_t bytes = static_cast<int64_t>(side.length);
== h2-priority-fields-read-as-block libzub1api/capture/h2_reader.cpp
-     if (side.type == HEADERS && (side.flags & PRIORITY_FLAG) != 0) at += 5;
== h2-frame-inside-a-block libzub1api/capture/h2_reader.cpp
-             if (side.inBlock != (side.type == CONTINUATION) ||
+             if ((!side.inBlock && side.type == CONTINUATION) ||
== h2-interim-answer-final libzub1api/capture/h2_reader.cpp
-         if (status < 200 && !side.blockEndsStream) return;
+         if (status < 100 && !side.blockEndsStream) return;
== h2-goaway-ends-its-last-stream libzub1api/capture/h2_reader.cpp
-         if (!peers || id <= lastStream || found->second.responded) continue;
+         if (!peers || id < lastStream || found->second.responded) continue;
== h2-table-beyond-64k libzub1api/capture/h2_reader.cpp
-     const size_t limit = std::min(size, MAX_TABLE);
+     const size_t limit = size;
== h2-table-shrinks-before-ack libzub1api/capture/h2_reader.cpp
-         if (size > other.tableLimit) limitTable(other, size);
+         limitTable(other, size);
== h2-push-without-referer libzub1api/capture/h2_reader.cpp
-         if (x.referer.empty()) x.referer = carrierUrl;
== h2-stream-limit-1001 libzub1api/capture/h2_reader.cpp
-         if (m_streams.size() >= MAX_OPEN_STREAMS) {
-             // Its frames find no stream and are passed over.
+         if (m_streams.size() > MAX_OPEN_STREAMS) {
+             // Its frames find no stream and are passed over.
== h2-unread-frames-bounded libzub1api/capture/h2_reader.cpp
-             if (side.inBlock != (side.type == CONTINUATION) || (heldWhole(side.type) && side.length > MAX_FRAME_HELD)) {
+             if (side.inBlock != (side.type == CONTINUATION) || (side.type != DATA && side.length > MAX_FRAME_HELD)) {
== h2-reset-answer-ends-at-last-data libzub1api/capture/h2_reader.cpp
-     endStream(id, now);  // the response ends with the reset
+     endStream(id, found->second.lastResponse == NO_TIME ? now : found->second.lastResponse);
== h2-h2c-upgrade-ignored libzub1api/capture/http_reader.cpp
-             if (status == 101 && upgrade == "h2c") {
+             if (status == 101 && upgrade == "h2") {
== h2-refused-upgrade-stops-client libzub1api/capture/http_reader.cpp
-             if (status != 101 && exchange->method != "CONNECT") m_resumeClient = true;
== tls-13-finished-keeps-handshake-keys libzub1api/capture/tls_reader.cpp
-         if (m_tls13) d.switchAfter = true;
== tls-13-key-update-ignored libzub1api/capture/tls_reader.cpp
-         if (m_tls13) d.updateAfter = true;
== tls-12-aad-length libzub1api/capture/tls_crypto.cpp
-         aad[12] = static_cast<uint8_t>(cipherBytes);
+         aad[12] = static_cast<uint8_t>(cipherBytes + 1);
== tls-12-chacha-iv-as-salt libzub1api/capture/tls_crypto.cpp
-     std::memcpy(m_iv, iv, suite.aead == Aead::CHACHA20_POLY1305 ? 12 : 4);
+     std::memcpy(m_iv, iv, 4);
== tls-12-prf-randoms-swapped libzub1api/capture/tls_crypto.cpp
-     seed.append(reinterpret_cast<const char*>(serverRandom), 32);
-     seed.append(reinterpret_cast<const char*>(clientRandom), 32);
+     seed.append(reinterpret_cast<const char*>(clientRandom), 32);
+     seed.append(reinterpret_cast<const char*>(serverRandom), 32);
== tls-384-secrets-refused libzub1api/capture/keylog.cpp
-     if (label == 0 ? digits != 96 : digits != 64 && digits != 96) return false;
+     if (label == 0 ? digits != 96 : digits != 64) return false;
== tls-ssl-without-finished libzub1api/capture/tls_reader.cpp
-         if (d.fromClient && !m_clientFinished) handshakeDone(now);
== tls-alpn-h2-unread libzub1api/capture/tls_reader.cpp
-         const bool h2 = m_alpn == "h2" || (m_alpn.empty() && d.fromClient && startsHttp2Preface(data, size, whole));
+         const bool h2 = m_alpn.empty() && d.fromClient && startsHttp2Preface(data, size, whole);
== tls-turns-merged libzub1api/capture/tls_reader.cpp
-         if (!m_turn || m_turnAnswered) {
+         if (!m_turn) {
== tls-turn-bytes-own-records-only libzub1api/capture/tls_reader.cpp
-     m_turn->receivedBytes = m_serverBytes - m_serverBytesTaken;
+     m_turn->receivedBytes = m_serverBytes - m_serverBytesTaken - 5;
== tls-auth-failure-uncounted libzub1api/capture/tls_reader.cpp
-         m_forward->count(TLS_AUTH_FAILED);
== tls-no-wait-for-late-keys libzub1api/capture/tls_reader.cpp
-     } else if (m_setup.keysMayArrive) {
+     } else if (false) {
== tls-wait-never-ends libzub1api/capture/tracker.cpp
-     if (generation == m_keyGeneration && m_now < m_nextKeyCheck) return;
+     if (generation == m_keyGeneration) return;
== tls-quic-one-way libzub1api/capture/engine.cpp
-         if (packet.kind == Packet::UDP && (packet.source.port == 443 || packet.destination.port == 443)) {
+         if (packet.kind == Packet::UDP && packet.destination.port == 443) {
== ship-copy-backslash-unescaped tools/wq5ship_lib.cpp
-         letter[static_cast<unsigned char>('\\')] = '\\';
== ship-utf8-surrogates-taken tools/wq5ship_lib.cpp
-             else if (c == 0xED)
-                 high = 0x9F;
== ship-bigint-limit-off-by-one tools/wq5ship_lib.cpp
- "9223372036854775807"sv
+ "9223372036854775808"sv
== ship-numeric-precision-ignored tools/wq5ship_lib.cpp
- default: within = type.digits == 0 || digits.size() <= static_cast<size_t>(type.digits); break;
+ default: within = true; break;
== ship-constraint-error-not-data tools/wq5ship_lib.cpp
- category == "22" || category == "23" || category == "54"
+ category == "22" || category == "54"
== ship-split-rejects-first tools/wq5ship_lib.cpp
-             if (hi - lo > 1)
+             if (false)
== ship-position-at-line-start tools/wq5ship_lib.cpp
- const Position position{&file, event.end,
+ const Position position{&file, event.offset,
== ship-position-first-event-wins tools/wq5ship_lib.cpp
-             *same = position;
+             continue;
== ship-upsert-keeps-generation tools/wq5ship.cpp
- DO UPDATE SET log_generation = EXCLUDED.log_generation, "
+ DO UPDATE SET "
== ship-generation-not-bumped tools/wq5ship.cpp
-     state.generation += 1;
+     state.generation = 1;
== ship-head-digest-ignored tools/wq5ship.cpp
- (state.head.empty() || state.head == headDigest())
+ (state.head.empty() || !headDigest().empty())
== ship-rejected-line-misbuilt tools/wq5ship.cpp
- lineOfRow(row, 5,
+ lineOfRow(row, 4,
== ship-torn-start-not-trimmed tools/wq5ship.cpp
-     if (next > m_pending.offset && next < m_pending.end) {
+     if (false) {
== ship-bad-line-dropped tools/wq5ship.cpp
-     m_pending.set = true;
+     m_pending.set = false;
== ship-aside-unreported tools/wq5ship.cpp
-     reportAsides(lo, hi);
+     reportAsides(lo, lo);
== ship-gone-unreported tools/wq5ship.cpp
-             onGone(name);
+             continue;
== ship-reader-never-waits tools/wq5ship.cpp
-         if (!wait || (g_stop && !last))
+         if (!last || (g_stop && wait))
== shm-set-aside-uncounted tools/wq5ship.cpp
-             else if (event.kind == Event::Aside)
-                 m_asides.fetch_add(1, std::memory_order_relaxed);
== shm-lag-from-start tools/wq5ship.cpp
-             m_files[position.file->name].stored = position.offset;
+             m_files[position.file->name].stored = 0;
== rep-merge-drops-pending tools/wq5report.cpp
-         m_runs = mergeRuns(mergeRuns(m_runs, other.m_runs), runsOf(pending));
+         m_runs = mergeRuns(m_runs, other.m_runs);
== rep-run-count-replaced tools/wq5report.cpp
-             if (!out.empty() && out.back().value == next.value)
-                 out.back().count += next.count;
+             if (!out.empty() && out.back().value == next.value)
+                 out.back().count = next.count;
== rep-url-first-time-lost tools/wq5report.cpp
-             for (uint32_t i = 0; i < stats.count; ++i)
+             for (uint32_t i = 1; i < stats.count; ++i)
== rep-url-detail-late tools/wq5report.cpp
-         if (stats.detail == 0 && (stats.count + 1 >= m_minCount || stats.count == 2)) {
+         if (stats.detail == 0 && stats.count == 2) {
== schema-last-column-dropped tools/schema_sql.cpp
-     for (size_t i = 0; i < schema.columns.size(); ++i)
-         out += std::string(i > 0 ? "\n    " : "") + schema.columns[i].name + " " + sqlType(schema.columns[i]) +
+     for (size_t i = 0; i + 1 < schema.columns.size(); ++i)
+         out += std::string(i > 0 ? "\n    " : "") + schema.columns[i].name + " " + sqlType(schema.columns[i]) +
== schema-line-column-dropped tools/schema_sql.cpp
-     for (size_t i = 0; i < schema.columns.size(); ++i)
-         out += std::string(i > 0 ? ", " : "")
+     for (size_t i = 0; i + 1 < schema.columns.size(); ++i)
+         out += std::string(i > 0 ? ", " : "")
== rep-chart-not-drawn tools/wq5report.cpp
-     new Chart(document.getElementById('perMinute'), {
+     if (0) new Chart(document.getElementById('perMinute'), {
== rep-page-fetches tools/wq5report.cpp
- <h2>Latency distribution of media</h2>
+ <img src=\"http://127.0.0.1:9/x.png\"><h2>Latency distribution of media</h2>
== rep-table-grow-loses tools/wq5report.cpp
-                 m_slots[place(slot.key)] = std::move(slot);
+                 (void)slot;
FAULTS

# list FILTER: "name file" of the faults whose name matches FILTER.
# apply NAME OUT: writes NAME's file with the fault in it to OUT; exits 3
# when the original text does not occur exactly once.
helper='
import re, sys
faults, order = {}, []
for line in open(sys.argv[1]).read().split("\n"):
    if line.startswith("== "):
        name, path = line[3:].split()
        faults[name] = {"file": path, "-": [], "+": []}
        order.append(name)
    elif line[:1] in "-+" and line:
        faults[order[-1]][line[0]].append(line[2:])
if sys.argv[2] == "list":
    for name in order:
        if re.search(sys.argv[3], name):
            print(name, faults[name]["file"])
    sys.exit(0)
fault = faults[sys.argv[3]]
original, replacement = "\n".join(fault["-"]), "\n".join(fault["+"])
text = open(fault["file"]).read()
if text.count(original) != 1:
    sys.exit(3)
open(sys.argv[4], "w").write(text.replace(original, replacement))
'

if ((!check_only)); then
    if [[ ! -f $build/build.ninja ]]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWQ5_BENCH=OFF >/dev/null || exit 2
    fi
    echo "== baseline: build and suite without faults"
    if ! ninja -C "$build" -j2 >"$work/log" 2>&1 ||
        ! ctest --test-dir "$build" -j2 --timeout "$test_timeout" "${ctest_args[@]}" >>"$work/log" 2>&1 </dev/null; then
        tail -n 30 "$work/log"
        echo "the baseline fails; no fault run" >&2
        exit 2
    fi
    mkdir -p "$build/mutants"
fi

caught=0 missed=0 stale=0
while read -r name file; do
    target=$work/scratch
    if ((!check_only)); then
        cp "$file" "$work/original"
        current=$file
        target=$file
    fi
    log=$build/mutants/$name.log
    if ! python3 -c "$helper" "$work/faults" apply "$name" "$target"; then
        status=STALE
    elif ((check_only)); then
        status=FOUND
    elif ! ninja -C "$build" -j2 >"$log" 2>&1 </dev/null; then
        status="STALE (does not build)"
    elif rm -f "$build/Testing/Temporary/CTestCostData.txt" &&
        ctest --test-dir "$build" -j2 --stop-on-failure --timeout "$test_timeout" "${ctest_args[@]}" >>"$log" 2>&1 </dev/null; then
        status=MISSED
    else
        status="CAUGHT $(awk '/\*\*\*(Failed|Timeout|Exception)|Subprocess/ { print "by " $4; exit }' "$log")"
    fi
    restore
    case $status in
        CAUGHT*) caught=$((caught + 1)) ;;
        MISSED) missed=$((missed + 1)) ;;
        STALE*) stale=$((stale + 1)) ;;
    esac
    printf '%-26s %-27s %s\n' "$name" "$file" "$status"
done < <(python3 -c "$helper" "$work/faults" list "$filter")

echo "$caught caught, $missed missed, $stale stale"
((missed == 0 && stale == 0))
