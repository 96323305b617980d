/*
 * The klgost engine: registration, binding and control commands.
 *
 * The token registry calls kl_ge_init once per process, then steers the engine
 * with ENGINE_ctrl_cmd by name:
 *   "SET_SESSION"   pointer argument: a kl_ge_session_data made by the token
 *                   library; the engine owns it from then on and frees the
 *                   one it replaces.
 *   "GET_SESSION"   pointer argument: kl_ge_session_data ** receiving the current data.
 *   "SET_HASH_TYPE" integer argument: 0 software hashing, other values token hashing.
 *   "GET_HASH_TYPE" pointer argument: int * receiving the hash mode.
 */
#ifndef KLGOST_ENGINE_CTL_H
#define KLGOST_ENGINE_CTL_H

#include <openssl/engine.h>

#include "engine_err.h"
#include "p11_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KL_GE_ENGINE_ID   "klgost"
#define KL_GE_ENGINE_NAME "Kalvern GOST engine"

#define KL_GE_CMD_CRYPT_PARAMS  200
#define KL_GE_CMD_PBE_PARAMS    201
#define KL_GE_CMD_SET_SESSION   202
#define KL_GE_CMD_GET_SESSION   203
#define KL_GE_CMD_SET_HASH_TYPE 204
#define KL_GE_CMD_GET_HASH_TYPE 205

/* Creates, binds, adds and makes default the engine: 1, or 0 on failure or when already bound. */
int kl_ge_init(void);
/* Binds an engine object; id NULL or "klgost". 1 or 0. */
int bind_gost(ENGINE* e, const char* id);
const ENGINE_CMD_DEFN* get_engine_cmds(void);
int kl_ge_control_func(ENGINE* e, int cmd, long i, void* p, void (*f)(void));

#ifdef __cplusplus
}
#endif

#endif /* KLGOST_ENGINE_CTL_H */
