// schema_sql TEMPLATE OUTPUT: writes the store's schema from its template
// (sql/schema.sql.in) with the record columns filled in from the reading
// library's column table, so that the record tables, the view that
// rebuilds each line and the tools that read the logs name the same
// columns in the same order. Run by the build; exits 1 with a message when
// the template cannot be read, names a tag that does not exist, or the
// output cannot be written.
//
// Markers in the template, replaced where they stand:
//   @COLUMNS tag@  one "name type NOT NULL," line per column of the tag
//   @LINE tag@     the columns as text, in order, for concat_ws()
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/wq5log.h"

namespace {

// The store's type of a column: numbers are bigint but the entry number,
// an unsigned 64-bit count that bigint cannot hold at its top; texts as
// written.
std::string sqlType(const wq5log::Column& column)
{
    if (!column.numeric)
        return "text";
    return std::string(column.name) == "entry" ? "numeric(20,0)" : "bigint";
}

std::string columnLines(const wq5log::Schema& schema)
{
    std::string out;
    for (size_t i = 0; i < schema.columns.size(); ++i)
        out += std::string(i > 0 ? "\n    " : "") + schema.columns[i].name + " " + sqlType(schema.columns[i]) +
               " NOT NULL,";
    return out;
}

std::string lineArguments(const wq5log::Schema& schema)
{
    std::string out;
    for (size_t i = 0; i < schema.columns.size(); ++i)
        out += std::string(i > 0 ? ", " : "") + schema.columns[i].name + (schema.columns[i].numeric ? "::text" : "");
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: schema_sql TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "schema_sql: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string text = read.str();
    std::string out;
    size_t at = 0;
    for (size_t marker; (marker = text.find('@', at)) != std::string::npos;) {
        const size_t end = text.find('@', marker + 1);
        if (end == std::string::npos)
            break;
        const std::string inside = text.substr(marker + 1, end - marker - 1);
        const size_t space = inside.find(' ');
        const std::string kind = inside.substr(0, space);
        const wq5log::Schema* schema =
            space == std::string::npos ? nullptr : wq5log::schemaOf(std::string_view(inside).substr(space + 1));
        if (kind != "COLUMNS" && kind != "LINE") {
            out += text.substr(at, marker + 1 - at);  // an @ of the SQL itself
            at = marker + 1;
            continue;
        }
        if (schema == nullptr) {
            std::fprintf(stderr, "schema_sql: %s: no such tag in @%s@\n", argv[1], inside.c_str());
            return 1;
        }
        out += text.substr(at, marker - at) + (kind == "COLUMNS" ? columnLines(*schema) : lineArguments(*schema));
        at = end + 1;
    }
    out += text.substr(at);
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out;
    file.close();
    if (!file) {
        std::fprintf(stderr, "schema_sql: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
