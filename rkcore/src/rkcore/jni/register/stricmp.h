#pragma once

// Case-insensitive comparison of two zero-terminated texts, ASCII letters
// folded: negative, 0 or positive as the platform's strcasecmp.
int _stricmp(const char* a, const char* b);
