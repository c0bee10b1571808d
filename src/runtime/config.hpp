// Whether the runtime's operations may take their fast paths. Built with QUON_FAST_PATHS=0,
// every operation takes the interpreter's generic path; the tests run against both builds.
#pragma once

#ifndef QUON_FAST_PATHS
#define QUON_FAST_PATHS 1
#endif

namespace qrt {

constexpr bool kFastPaths = QUON_FAST_PATHS != 0;

}  // namespace qrt
