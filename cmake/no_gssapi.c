/* libgit2's archive carries HTTP Negotiate authentication over GSSAPI, which the runner never
   uses: it speaks no HTTP through libgit2 (a push runs the git program), and no GSSAPI archive
   exists to link into the static program. These stand in: every GSSAPI call fails, so libgit2
   finds no Negotiate mechanism; the releases have nothing to release. */

#include <stddef.h>

typedef unsigned int OM_uint32;

#define GSS_S_COMPLETE 0u
#define GSS_S_FAILURE (13u << 16)

static OM_uint32 failed(OM_uint32* minor) {
  if (minor)
    *minor = 0;
  return GSS_S_FAILURE;
}

static OM_uint32 released(OM_uint32* minor) {
  if (minor)
    *minor = 0;
  return GSS_S_COMPLETE;
}

void* GSS_C_NT_HOSTBASED_SERVICE = NULL;

OM_uint32 gss_indicate_mechs(OM_uint32* minor, void** mechs) {
  if (mechs)
    *mechs = NULL;
  return failed(minor);
}

OM_uint32 gss_import_name(OM_uint32* minor, void* buffer, void* type, void** name) {
  (void)buffer;
  (void)type;
  if (name)
    *name = NULL;
  return failed(minor);
}

OM_uint32 gss_init_sec_context(OM_uint32* minor, void* credential, void** context, void* target,
                               void* mech, OM_uint32 flags, OM_uint32 time, void* bindings,
                               void* input, void** actual, void* output, OM_uint32* returned,
                               OM_uint32* left) {
  (void)credential, (void)context, (void)target, (void)mech, (void)flags, (void)time;
  (void)bindings, (void)input, (void)actual, (void)output, (void)returned, (void)left;
  return failed(minor);
}

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type, void* mech,
                             OM_uint32* context, void* text) {
  (void)status, (void)type, (void)mech, (void)text;
  if (context)
    *context = 0;
  return failed(minor);
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, void** context, void* output) {
  (void)context, (void)output;
  return released(minor);
}

OM_uint32 gss_release_buffer(OM_uint32* minor, void* buffer) {
  (void)buffer;
  return released(minor);
}

OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
  (void)name;
  return released(minor);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, void** set) {
  (void)set;
  return released(minor);
}
