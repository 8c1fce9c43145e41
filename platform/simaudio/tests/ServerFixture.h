// The server test helpers live in the simaudio testing library now.
#pragma once

#include "platform/simaudio/testing/ServerFixture.h"
