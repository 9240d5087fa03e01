// Must not compile with the image's flags: <stdio.h> is a hosted header.
#include <stdio.h>
