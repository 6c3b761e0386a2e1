// The JSON a program writes, held to the schemas the guides publish
// (docs/schemas/): the result objects on stdout, the event lines on stderr
// and the record lines. Documents are collected as the tests meet them and
// checked together, once per test process, with Python's jsonschema; a key
// renamed in the code and not in its schema fails the test that met it.
#pragma once

#include <QString>

#include <string>

namespace velk::testing {

enum class Schema { Result, Events, Record };

// Collects every non-empty line of `text` as a document of `schema`; `where`
// names the program and its arguments in the report.
void expect_schema(Schema schema, const QString& text, const std::string& where);

// Checks what was collected so far; empty when every document fits its
// schema, otherwise the report. Called by the test environment at the end
// of the process, and by a test that wants its verdict at once.
std::string schema_report();

}  // namespace velk::testing
