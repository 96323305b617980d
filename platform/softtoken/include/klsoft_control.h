/*
 * Control interface of the software token module (libklpkcs11lum.dylib).
 *
 * Tests and the command-line tool klsoftctl drive the token through one entry
 * point that takes a command as words, the way a shell passes them.  The state
 * that several processes share lives in the folder named by KLSOFT_STATE (see
 * README.md), so a command given in one process is seen by every other.
 *
 * Commands (numbers are decimal or 0x-hexadecimal; bytes are hexadecimal):
 *   readers                                 list: "<slot> <removable> <presence> <name>",
 *                                           presence 0 empty, 1 token, 2 unrecognised token
 *   reader add <name> [removable=0|1]       adds an empty reader, prints its slot id
 *   reader set <slot> [name=<text>] [removable=0|1]
 *   insert <slot> [token fields...]          a fresh token (defaults below) in the reader; the
 *                                           model "Kalvern Dravel 2" has a keypad unless keypad=0
 *   remove <slot>                            takes the token out (objects are lost)
 *   unrecognised <slot>                      the reader holds a token nobody can read
 *   event <slot> [count]                     queues slot events without any change
 *   token <slot>                             prints the token fields, one "key=value" a line
 *   token <slot> key=value...                sets token fields:
 *       label manufacturer model serial hw (hardware major) fw (firmware major)
 *       flags (extra CK_TOKEN_INFO flags) type microcode extflags keypad (0/1)
 *       userpin sopin userlimit userleft solimit soleft minpin maxpin confirm (yes/no:
 *       the answer when no confirmation is scripted)
 *   drop-logins <slot>                       ends every process's login to the token
 *   mechanisms <slot>                        "<type> <min> <max> <flags>" per line
 *   mechanisms <slot> set <type>:<min>:<max>:<flags>...   replaces the list
 *   mechanisms <slot> remove <type>...
 *   object add <slot> <attr>=<hex>...        a token object, prints its handle
 *   objects <slot>                           every object: "object <handle>" then
 *                                            "  <attr> <hex>" for each attribute
 *   session-objects                          session objects alive in this process
 *   journal <slot> [<hex>]                   prints or sets the journal bytes
 *   keypad <slot> <old> <new> | keypad <slot> cancel | keypad <slot> clear
 *                                            queues one keypad entry
 *   confirm <slot> yes|no...                 queues confirmation answers
 *   random <hex> | random off                random bytes come from this pattern
 *   fault add <function> <rv> [slot=<n>] [mechanism=<n>] [attribute=<n>] [length=<n>|+<n>]
 *             [times=<n>] [skip=<n>]
 *                                            the first `skip` matching calls pass untouched
 *   fault clear | faults
 *   log on | log off | log clear | log       call log, one call a line:
 *       "<function> rv=<rv> [slot=] [session=] [object=] [mechanism=] [param=<hex>]
 *        [template=<attr>:<hex>,...] [template2=<attr>:<hex>,...]"
 *       (template2: the second template of a call, the private one of C_GenerateKeyPair)
 *   export-key <slot> <handle>               PEM private key of a GOST key pair
 *   snapshot save <name> | snapshot restore <name>
 *                                            keeps the readers and tokens under a plain name
 *                                            (letters, digits, '-', '_') / puts them back, with
 *                                            no fault rules; open sessions and logins end
 */
#ifndef KLSOFT_CONTROL_H
#define KLSOFT_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

#define KLSOFT_CONTROL_SYMBOL      "klsoft_control"
#define KLSOFT_CONTROL_FREE_SYMBOL "klsoft_control_free"

/*
 * Runs one command.  Returns 0 on success, non-zero on failure; *output (when
 * output is not NULL) receives a NUL-terminated text, the result or an error
 * message, to be released with klsoft_control_free.
 */
int klsoft_control(int argc, const char* const* argv, char** output);
void klsoft_control_free(char* output);

typedef int (*klsoft_control_fn)(int argc, const char* const* argv, char** output);
typedef void (*klsoft_control_free_fn)(char* output);

#ifdef __cplusplus
}
#endif

#endif /* KLSOFT_CONTROL_H */
