/* A module that cannot be loaded: built in variants that lack the extended
 * list, or whose list getters fail. Its standard list is complete enough to
 * be handed out; nothing in it is ever called. */
#include <klpkcs11.h>

#include <string.h>

static CK_FUNCTION_LIST stubList;

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    memset(&stubList, 0, sizeof stubList);
    stubList.version.major = 2;
    stubList.version.minor = 40;
    *list = &stubList;
#ifdef STUB_LIST_FAILS
    return CKR_GENERAL_ERROR;
#else
    return CKR_OK;
#endif
}

#ifndef STUB_NO_EXTENDED
static KL_EXT_FUNCTION_LIST stubExt;

CK_RV C_EX_GetFunctionListExtended(KL_EXT_FUNCTION_LIST_PTR* list) {
    *list = &stubExt;
#ifdef STUB_EXT_FAILS
    return CKR_GENERAL_ERROR;
#else
    return CKR_OK;
#endif
}
#endif
