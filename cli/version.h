// What `velk --version` prints after the program's name.
#pragma once

namespace velk::cli {

// The project's version from CMake ("0.1.0"), followed by the git description
// of the checkout the program was built from, where there was one
// ("0.1.0 (git c9165ed-dirty)").
const char* version_text();

}  // namespace velk::cli
