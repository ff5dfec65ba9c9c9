#include "upnp/event_subscription.h"
