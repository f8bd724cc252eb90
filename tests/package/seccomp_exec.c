/*
 * Runs a program under a seccomp filter that stands in for the system-call
 * restrictions of quorvel-agent.service where no service manager runs:
 *
 *   seccomp-exec ALLOWED_SYSCALLS_FILE PROGRAM [ARGS...]
 *
 * - SystemCallFilter / SystemCallErrorNumber=EPERM: only the system calls
 *   named in the file (one per line) are allowed, every other one fails
 *   with EPERM; SystemCallArchitectures=native: calls of other
 *   architectures kill the process (libseccomp's default).
 * - RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX: socket() of any other
 *   family fails with EAFNOSUPPORT.
 * - MemoryDenyWriteExecute: no mapping both writable and executable, no
 *   mprotect() to executable.
 * - RestrictNamespaces: unshare(), setns() and clone() with namespace flags
 *   fail with EPERM; clone3() with ENOSYS, so the C library falls back to
 *   clone(), whose flags can be checked.
 *
 * The caller sets no_new_privs (setpriv --no-new-privs), which lets an
 * unprivileged process load the filter.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

static int die(const char* what, int rc) {
  fprintf(stderr, "seccomp-exec: %s: %s\n", what, strerror(rc < 0 ? -rc : rc));
  exit(126);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s ALLOWED_SYSCALLS_FILE PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == NULL) die("seccomp_init", ENOMEM);

  FILE* f = fopen(argv[1], "r");
  if (f == NULL) die(argv[1], errno);
  char line[128];
  int restricted[] = {SCMP_SYS(socket), SCMP_SYS(mmap), SCMP_SYS(mprotect), SCMP_SYS(pkey_mprotect),
                      SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(unshare), SCMP_SYS(setns)};
  while (fgets(line, sizeof line, f) != NULL) {
    line[strcspn(line, " \t\r\n")] = '\0';
    if (line[0] == '\0') continue;
    int nr = seccomp_syscall_resolve_name(line);
    if (nr == __NR_SCMP_ERROR) continue; /* not a call of this architecture */
    int special = 0;
    for (size_t i = 0; i < sizeof restricted / sizeof restricted[0]; i++) special |= restricted[i] == nr;
    if (special) continue; /* allowed below, with conditions */
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
    if (rc != 0) die(line, rc);
  }
  fclose(f);

  int rc = 0;
  const int families[] = {AF_UNIX, AF_INET, AF_INET6};
  for (size_t i = 0; i < 3 && rc == 0; i++) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, families[i]));
  }
  for (int family = 0; family <= AF_INET6 + 1 && rc == 0; family++) {
    if (family == AF_UNIX || family == AF_INET || family == AF_INET6) continue;
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, family));
  }
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                          SCMP_A0(SCMP_CMP_GT, AF_INET6 + 1));
  }
  if (rc != 0) die("socket rules", rc);

  /* mmap: allowed unless both writable and executable. */
  rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                        SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE | PROT_EXEC, 0));
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_WRITE));
  }
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_EXEC));
  }
  /* mprotect: never to executable. */
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  }
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(pkey_mprotect), 1,
                          SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  }
  if (rc != 0) die("memory rules", rc);

  /* Threads and processes, but no new namespaces. */
  const unsigned long namespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                   CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
  rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, namespaces, 0));
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (rc != 0) die("clone rules", rc);

  rc = seccomp_load(ctx);
  if (rc != 0) die("seccomp_load", rc);
  seccomp_release(ctx);
  execvp(argv[2], argv + 2);
  die(argv[2], errno);
  return 126;
}
