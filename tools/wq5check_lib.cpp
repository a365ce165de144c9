/*
 * Checks one directory of log files and gathers the results into a Report. It lists the log files,
 * checks that each day's file numbers run on from 0 without a hole, and reads each file through a
 * wq5log::Reader. The Reader's callbacks count whole records per tag, collect the sequence numbers
 * and count torn, malformed and skipped lines. Once every file is read, the sequence numbers are
 * sorted to count duplicates and gaps. summary renders the finished Report. Only the first
 * MAX_PROBLEMS messages are kept, while every counter keeps counting.
 */
#include "tools/wq5check_lib.h"

#include "tools/wq5log.h"

#include <algorithm>
#include <sstream>

namespace wq5check {

namespace {

const size_t MAX_PROBLEMS = 10;

void note(Report& report, const std::string& what)
{
    // Messages past the tenth are dropped; the counters that go with them are raised by the
    // callers regardless, so clean() still sees every problem.
    if (report.problems.size() < MAX_PROBLEMS)
        report.problems.push_back(what);
}

// The value of `key` in the record's URL query, if it is a decimal number.
bool sequenceOf(const wq5log::Record& record, const std::string& key, long long& seq)
{
    std::string query;
    if (record.schema->http) {
        query = record.column(record.schema->query);
    } else {
        const std::string_view url = record.column(record.schema->url);
        const size_t mark = url.find('?');
        if (mark == std::string::npos)
            return false;
        // Without a '#', find returns npos and the oversized length is clamped by substr to the
        // end of the URL. With a '#', the fragment is cut off: for "a?seq=3#x", mark is 1, '#' is
        // at 7 and the length is 5, giving "seq=3".
        query = url.substr(mark + 1, url.find('#', mark) - mark - 1);
    }
    std::istringstream pairs(query);
    for (std::string pair; std::getline(pairs, pair, '&');) {
        // Compares the first key.size()+1 bytes with "key=", so for key "seq" the pair "seqx=1" is
        // passed over. The first pair that matches decides the result, even when its value is not
        // a number.
        if (pair.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        const std::string digits = pair.substr(key.size() + 1);
        // At most 18 digits keeps stoll below the range limit of long long; a sign, a space or an
        // empty value fail.
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        seq = std::stoll(digits);
        return true;
    }
    return false;
}

// Counts duplicates and the numbers missing below the highest.
void checkSequence(std::vector<long long>& seqs, Report& report)
{
    // Sorting brings duplicates together and puts numbers from all files in one order. Example
    // {5,2,0,2}: 0 sets expected to 1; 2 adds gap 1 ("1..1"); the second 2 is a duplicate; 5 adds
    // gap 2 ("3..4"). That gives distinct 3, gaps 3 and highest 5.
    std::sort(seqs.begin(), seqs.end());
    // Starting at 0 means numbers missing below the lowest one seen count as gaps too; a first
    // number of 3 adds 3.
    long long expected = 0;
    for (size_t i = 0; i < seqs.size(); ++i) {
        if (i > 0 && seqs[i] == seqs[i - 1]) {
            ++report.duplicates;
            note(report, "sequence " + std::to_string(seqs[i]) + " written more than once");
            continue;
        }
        if (seqs[i] > expected) {
            report.gaps += seqs[i] - expected;
            note(report, "sequence " + std::to_string(expected) + ".." + std::to_string(seqs[i] - 1) + " missing");
        }
        expected = seqs[i] + 1;
        ++report.distinct;
    }
    // -1 marks that no number was read; summary then leaves out the sequence line.
    report.highest = seqs.empty() ? -1 : seqs.back();
}

}  // namespace

long Report::total() const
{
    long sum = 0;
    for (const auto& tagged : records)
        sum += tagged.second;
    return sum;
}

Report checkDirectory(const std::string& dir, const Options& options)
{
    Report report;
    std::vector<wq5log::LogFile> logs;
    std::string error;
    // A listing that fails part way still returns the files found so far, sorted, and they are
    // read below.
    if (!wq5log::listLogFiles(dir, logs, error)) {
        ++report.misnamed;
        note(report, error);
    }
    std::vector<long long> seqs;
    const auto where = [](const wq5log::LogFile& file, long line) {
        return file.name + ":" + std::to_string(line) + ": ";
    };
    wq5log::Options readOptions;
    readOptions.delimiter = options.delimiter;
    wq5log::Reader reader(
        readOptions,
        [&](const wq5log::Record& record) {
            ++report.records[record.schema->tag];
            long long seq = 0;
            // Without a key, records are only counted per tag; no record counts as unnumbered.
            if (options.seqField.empty())
                return;
            if (sequenceOf(record, options.seqField, seq)) {
                seqs.push_back(seq);
            } else {
                ++report.unnumbered;
                note(report, where(*record.file, record.line) + "no number under \"" + options.seqField + "\" in <" +
                                 record.schema->tag + ">");
            }
        },
        [&](const wq5log::BadLine& bad) {
            // Skipped files have no line, so their message carries only the file name and returns
            // before the "file:line: " note.
            switch (bad.kind) {
            case wq5log::BadLine::Torn: ++report.torn; break;
            case wq5log::BadLine::Malformed: ++report.malformed; break;
            case wq5log::BadLine::Skipped:
                ++report.misnamed;
                note(report, bad.file->name + ": " + bad.reason);
                return;
            }
            note(report, where(*bad.file, bad.line) + bad.reason);
        });
    for (size_t i = 0; i < logs.size(); ++i) {
        const wq5log::LogFile& log = logs[i];
        // Files come sorted by day and then number. Each file must be the previous number + 1 on
        // the same day, or 0 on a new day. For day.wq5 followed by day.2.wq5, the second expects 1
        // and notes "1..1 missing".
        const int expected = i > 0 && logs[i - 1].day == log.day ? logs[i - 1].number + 1 : 0;
        if (log.number != expected) {
            ++report.misnamed;
            note(report, log.day + ": files numbered " + std::to_string(expected) + ".." +
                             std::to_string(log.number - 1) + " missing");
        }
        report.files.push_back(log.name);
        // A file that cannot be opened or read also counts as misnamed, and the next file is read
        // regardless.
        if (!reader.read(log, error)) {
            ++report.misnamed;
            note(report, error);
        }
    }
    // Only after all files, since a number may be repeated or missing across files.
    checkSequence(seqs, report);
    return report;
}

std::string summary(const Report& report)
{
    std::ostringstream out;
    out << "files: " << report.files.size() << "\n";
    for (const std::string& name : report.files)
        out << "  " << wq5log::printable(name) << "\n";
    out << "records: " << report.total();
    for (const auto& tagged : report.records)
        out << (tagged.first == report.records.begin()->first ? " (" : ", ") << tagged.first << " " << tagged.second;
    out << (report.records.empty() ? "\n" : ")\n");
    if (report.highest >= 0)
        out << "sequence: 0.." << report.highest << ", " << report.distinct << " distinct\n";
    out << "torn " << report.torn << ", malformed " << report.malformed << ", unnumbered " << report.unnumbered << ", duplicates " << report.duplicates
        << ", gaps " << report.gaps << ", misnamed files " << report.misnamed << "\n";
    for (const std::string& problem : report.problems)
        out << "  " << wq5log::printable(problem) << "\n";
    // clean() sums the same counters printed on the line above.
    out << (report.clean() ? "clean\n" : "NOT CLEAN\n");
    return out.str();
}

}  // namespace wq5check
