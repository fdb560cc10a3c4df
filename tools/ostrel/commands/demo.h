#pragma once

namespace ostrel {

// `ostrel demo`: a tour of the plugin against loopback HTTP and HTTPS servers started in this
// process. Each step says what it did and whether the plugin behaved as it should. Returns 0
// when every step did, 1 otherwise (naming the steps that did not), 130 after Ctrl-C.
int runDemo();

}  // namespace ostrel
