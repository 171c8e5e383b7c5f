// Handing freed memory back to the system. The C library keeps what a
// thread's heap grew to after its blocks are freed, so a page that built a
// large transient structure would leave its worker holding that much for
// good. Code that has just made far more than a page usually does asks for a
// trim on its thread; the host trims after the page, once the page's objects
// are released and its answer sent. Pages that ask nothing pay nothing.
#pragma once

namespace velk {

// Asks for a trim after the current page of the calling thread.
void RequestMemoryTrim();

// When the calling thread asked for a trim since its last call: returns the
// free memory of every heap to the system (malloc_trim), the free end of the
// calling thread's own heap included, and answers true.
bool TrimMemoryIfRequested();

}  // namespace velk
