// Operator messages in the operator's language. The system's own texts
// (Chinese ones included) are the message ids of the "voderiv" gettext
// domain; a catalogue gives their English. Only a locale that asks for a
// language with a catalogue changes what is printed: C, POSIX and zh_*
// print the ids exactly, as scripts expect. Texts sent to peers never go
// through here.
#ifndef VR_ZUT_I18N_H
#define VR_ZUT_I18N_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZUT_TEXT_DOMAIN "voderiv"

// Takes the message language from the environment (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG) and finds the installed catalogues next to the
// program (<program dir>/../share/locale, or <program dir>/locale in the
// build tree). Only LC_MESSAGES is set: numbers, times and character
// classes stay those of C. Call once from main, before any thread. 1 when
// messages are translated from now on, 0 when they print as they are.
int zut_i18n_init(void);
// The same with the catalogues in dir (tests, tools).
int zut_i18n_init_at(const char *dir);
// Back to the texts as they are, whatever the environment says.
void zut_i18n_off(void);

// The operator's text of msgid: its translation while one is in use, else
// msgid itself (also for null or "").
const char *zut_tr(const char *msgid);

#ifdef __cplusplus
}
#endif

// Marks a text for the catalogue and translates it; N_ only marks (tables,
// texts translated where they are shown).
#define _(text) zut_tr(text)
#define N_(text) text

#endif
