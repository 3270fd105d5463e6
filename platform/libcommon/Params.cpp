// Parameters: "key=value" lines of the file named by ZENDRO_PARAMS (default
// /etc/zendro/params). Blank lines and lines starting with '#' are skipped;
// white space around key and value is dropped. A missing file or key is no
// error: the key is simply absent.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon.h"

static const char* DEFAULT_PARAMS_FILE = "/etc/zendro/params";

// Values the box falls back to when a ParamWrapper asks for defaults.
struct ParamDefault {
    const char* key;
    const char* value;
};
static const ParamDefault PARAM_DEFAULTS[] = {
    {"Decoder.Volume", "50"},
};

static const char* paramsPath()
{
    const char* path = getenv("ZENDRO_PARAMS");
    return path && *path ? path : DEFAULT_PARAMS_FILE;
}

static char* trim(char* text)
{
    while (isspace((unsigned char)*text))
        ++text;
    char* end = text + strlen(text);
    while (end > text && isspace((unsigned char)end[-1]))
        *--end = '\0';
    return text;
}

// Skips the rest of a line that did not fit into the line buffer.
static void skipLongLine(FILE* file, const char* line)
{
    if (strchr(line, '\n'))
        return;
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n') {
    }
}

bool getParamString(int, const char* key, char* out, int size)
{
    if (!key || !out || size <= 0)
        return false;
    FILE* file = fopen(paramsPath(), "r");
    if (!file)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, file)) {
        skipLongLine(file, line);
        char* equals = strchr(line, '=');
        char* name = trim(line);
        if (!equals || *name == '#')
            continue;
        *equals = '\0';
        if (strcmp(trim(name), key) != 0)
            continue;
        snprintf(out, size, "%s", trim(equals + 1));
        found = true;
    }
    fclose(file);
    return found;
}

Param::Param(const char* text) : m_text()
{
    snprintf(m_text, sizeof m_text, "%s", text ? text : "");
}

int Param::toInt() const
{
    return int(strtol(m_text, nullptr, 10));
}

ParamWrapper::ParamWrapper(param_file_id file, bool useDefaults) : m_file(file), m_useDefaults(useDefaults) {}

Param ParamWrapper::operator[](const char* key) const
{
    char value[128];
    if (getParamString(m_file, key, value, sizeof value))
        return Param(value);
    if (m_useDefaults) {
        for (const ParamDefault& entry : PARAM_DEFAULTS) {
            if (strcmp(entry.key, key) == 0)
                return Param(entry.value);
        }
    }
    return Param("");
}
