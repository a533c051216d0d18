// Placeholder until the library lands.
#include "tevano_c.h"
