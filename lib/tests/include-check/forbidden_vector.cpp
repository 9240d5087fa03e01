// Must not compile with the image's flags: <vector> is a hosted header.
#include <vector>
