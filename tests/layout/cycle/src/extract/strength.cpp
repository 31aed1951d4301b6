// Reads a record: the stage would depend on the Lua layer.
#include "module/records.h"
