/* JSON string text: the UTF-8 check and the escapes, shared by the library's
 * documents and the command-line host. C and C++. Not installed. */
#ifndef KTVAD_JSON_TEXT_H
#define KTVAD_JSON_TEXT_H

#include <stddef.h>

/* Length of the valid UTF-8 sequence at text[0] (1 to 4), or 0 when it is
 * not one: a stray continuation byte, an overlong form, a surrogate, a code
 * point above U+10FFFF, or a sequence cut short (a NUL ends every check). */
static inline size_t json_utf8_sequence_length(const unsigned char * text) {
    const unsigned char c = text[0];
    size_t length = 0;
    unsigned char low = 0x80; /* bounds of the second byte */
    unsigned char high = 0xBF;
    size_t i;
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high) {
        return 0;
    }
    for (i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

/* Whether byte c must be escaped in a JSON string: a control character, the
 * quotation mark or the backslash. */
static inline int json_needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

/* The escape of such a byte, without its backslash, into out[6] (NUL
 * ended): a short one where JSON has it, else u00XX. */
static inline void json_escape(unsigned char c, char out[6]) {
    static const char hex[] = "0123456789abcdef";
    const char * short_forms = "\"\\\b\f\n\r\t";
    const char * short_names = "\"\\bfnrt";
    size_t i;
    for (i = 0; short_forms[i] != '\0'; ++i) {
        if ((unsigned char)short_forms[i] == c) {
            out[0] = short_names[i];
            out[1] = '\0';
            return;
        }
    }
    out[0] = 'u';
    out[1] = '0';
    out[2] = '0';
    out[3] = hex[c >> 4];
    out[4] = hex[c & 0xF];
    out[5] = '\0';
}

#endif
