#include "upnp/control_actions.h"
