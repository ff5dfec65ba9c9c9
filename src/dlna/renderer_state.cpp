#include "dlna/renderer_state.h"
