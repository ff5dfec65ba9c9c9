#include "upnp/text_helpers.h"
