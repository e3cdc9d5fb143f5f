#pragma once

// tpm2-tss frees its memory without wiping it, and that memory holds secrets: the ESAPI context
// keeps a copy of the last command's inputs (a new key's usage authorization among them), a
// session keeps the authorization of its last HMAC, and the command buffer keeps the last
// response, decrypted in place. The library offers no allocator hooks, so its imports of free are
// pointed at a free that wipes the whole block first.
namespace pelmoran::tpm {

// Points every loaded TPM library's (libtss2-*) imports of free at the wiping free, those already
// pointed included. False, and no connection may open, when any of them may still free unwiped:
// an import that could not be changed, a library whose imports cannot be read or that imports
// realloc, an esys with no free pointed, an architecture whose relocations are not read. Call it
// after a TCTI has been loaded: the loader maps each TCTI as a library of its own, and maps it
// afresh after the last connection on it closes.
bool wipe_tss_frees();

}  // namespace pelmoran::tpm
