// Forced in front of every source of the image (-include): everything the
// image declares or defines is hidden, so position-independent code reaches
// it relative to its own position and the link needs no run-time relocation.
#pragma once
#pragma GCC visibility push(hidden)
