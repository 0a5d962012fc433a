#include "cliio.h"
