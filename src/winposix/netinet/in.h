// Leads to winposix.h, the Windows tree's socket calls.
#pragma once
#include "../winposix.h"
