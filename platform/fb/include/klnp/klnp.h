/* The C boundary between a browser and a plug-in image.
 *
 * The image exports three entry points: NP_GetEntryPoints fills the plug-in's table of
 * functions, NP_Initialize hands over the browser's table, NP_Shutdown releases the module.
 * Every function of both tables is called on the browser thread, except
 * KlnpBrowserFuncs.pluginthreadasynccall, which any thread may call.
 *
 * Objects carry their class (a table of functions) and a reference count kept by the browser's
 * retainobject / releaseobject. Strings and name lists handed from one side to the other are
 * allocated with the browser's memalloc and freed by the receiver with memfree (variants with
 * releasevariantvalue). */
#ifndef KLNP_H
#define KLNP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Instance error codes. */
enum {
    KLNPERR_NO_ERROR = 0,
    KLNPERR_GENERIC_ERROR = 1,
    KLNPERR_INVALID_INSTANCE = 2,
    KLNPERR_OUT_OF_MEMORY = 5,
    KLNPERR_INVALID_PARAM = 9
};

typedef struct KlnpInstance {
    void* pdata; /* the plug-in's */
    void* ndata; /* the browser's */
} KlnpInstance;

typedef struct KlnpObject KlnpObject;

typedef enum KlnpVariantType {
    KLNP_VOID,
    KLNP_NULL,
    KLNP_BOOL,
    KLNP_INT32,
    KLNP_DOUBLE,
    KLNP_STRING,
    KLNP_OBJECT
} KlnpVariantType;

typedef struct KlnpString {
    char* chars; /* not NUL-terminated; may be NULL when len is 0 */
    uint32_t len;
} KlnpString;

typedef struct KlnpVariant {
    KlnpVariantType type;
    union {
        bool b;
        int32_t i;
        double d;
        KlnpString s;
        KlnpObject* obj;
    } value;
} KlnpVariant;

/* Kinds of page objects, as the browser reports them. */
typedef enum KlnpObjectKind {
    KLNP_KIND_OTHER,
    KLNP_KIND_OBJECT,
    KLNP_KIND_ARRAY,
    KLNP_KIND_FUNCTION
} KlnpObjectKind;

/* Class of an object. Functions that fail return false; a failing call may first report its
 * message with KlnpBrowserFuncs.setexception. Results are owned by the caller. */
typedef struct KlnpClass {
    void (*deallocate)(KlnpObject* obj);
    bool (*hasMethod)(KlnpObject* obj, const char* name);
    bool (*invoke)(KlnpObject* obj, const char* name, const KlnpVariant* args, uint32_t argCount,
                   KlnpVariant* result);
    bool (*invokeDefault)(KlnpObject* obj, const KlnpVariant* args, uint32_t argCount, KlnpVariant* result);
    bool (*hasProperty)(KlnpObject* obj, const char* name);
    bool (*getProperty)(KlnpObject* obj, const char* name, KlnpVariant* result);
    bool (*setProperty)(KlnpObject* obj, const char* name, const KlnpVariant* value);
    /* Own enumerable names: an array of memalloc'ed NUL-terminated names, itself memalloc'ed. */
    bool (*enumerate)(KlnpObject* obj, char*** names, uint32_t* count);
} KlnpClass;

struct KlnpObject {
    const KlnpClass* klass;
    uint32_t referenceCount;
};

typedef struct KlnpBrowserFuncs {
    uint32_t size;
    void* (*memalloc)(uint32_t size);
    void (*memfree)(void* ptr);
    /* obj->klass must be set and referenceCount 1 by the creator; these keep the count. */
    KlnpObject* (*retainobject)(KlnpObject* obj);
    void (*releaseobject)(KlnpObject* obj);
    void (*releasevariantvalue)(KlnpVariant* value);
    /* The message of the script exception that the failing call in progress raises. */
    void (*setexception)(KlnpObject* obj, const char* message);
    /* Runs func(userData) later on the browser thread, in call order; callable from any thread.
     * The browser runs every call it accepted before the module is shut down. */
    void (*pluginthreadasynccall)(void (*func)(void*), void* userData);
    /* New, empty page objects, and the kind of a page object. */
    KlnpObject* (*createarray)(void);
    KlnpObject* (*createobject)(void);
    KlnpObjectKind (*objectkind)(KlnpObject* obj);
} KlnpBrowserFuncs;

/* What a browser asks the plug-in about itself (KlnpPluginFuncs.getvalue). */
typedef enum KlnpPluginVariable {
    KLNP_PV_NAME,            /* the plug-in's name */
    KLNP_PV_DESCRIPTION,     /* the description of the MIME type passed */
    KLNP_PV_MIME_DESCRIPTION /* the MIME types: "type:extensions:description" entries separated by ";" */
} KlnpPluginVariable;

typedef struct KlnpPluginFuncs {
    uint32_t size;
    /* Creates the instance for the MIME type; an error code. */
    int (*newp)(const char* mimeType, KlnpInstance* instance);
    /* Destroys the instance; an error code. */
    int (*destroy)(KlnpInstance* instance);
    /* The instance's scriptable object, retained for the caller; an error code. */
    int (*getscriptableobject)(KlnpInstance* instance, KlnpObject** object);
    /* A text about the plug-in (mimeType: for KLNP_PV_DESCRIPTION), memalloc'ed for the caller;
     * an error code. Needs no instance, but NP_Initialize first. */
    int (*getvalue)(KlnpPluginVariable variable, const char* mimeType, char** value);
} KlnpPluginFuncs;

/* The three exported entry points (C linkage); error codes. */
int NP_GetEntryPoints(KlnpPluginFuncs* pluginFuncs);
int NP_Initialize(const KlnpBrowserFuncs* browserFuncs);
int NP_Shutdown(void);

typedef int (*KlnpGetEntryPointsFunc)(KlnpPluginFuncs*);
typedef int (*KlnpInitializeFunc)(const KlnpBrowserFuncs*);
typedef int (*KlnpShutdownFunc)(void);

#ifdef __cplusplus
}
#endif

#endif /* KLNP_H */
