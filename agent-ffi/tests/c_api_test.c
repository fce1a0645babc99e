/* The C interface as a C program sees it. Built twice: against the shared library, where the
 * runs it starts end before they need the machine, and against the static library with
 * C_API_TEST_SEAM, where runs reach a scripted model server and a fake computer. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include "sarvinmac_agent/sm.h"

#ifdef C_API_TEST_SEAM
#include "c_api_seam.h"
#endif

/* Counts failed checks over all groups; main() turns it into the exit code. */
static int failures;

/* Reports and carries on, so code after a failed check must still cope with the bad value. The
   condition is evaluated once, which makes calls with side effects fine here. */
#define CHECK(condition)                                                         \
  do {                                                                           \
    if (!(condition)) {                                                          \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);  \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* When either text is NULL the pointers are compared, so two NULLs match and a single NULL fails
   without reaching strcmp. `line` is the caller's, for the report. */
static void check_text(const char* got, const char* want, int line) {
  if (got == NULL || want == NULL ? got != want : strcmp(got, want) != 0) {
    fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, line, got ? got : "(null)",
            want ? want : "(null)");
    ++failures;
  }
}

/* Serves messages whose tail comes from elsewhere, such as a parser's wording. NULL fails. */
static void check_prefix(const char* got, const char* prefix, int line) {
  if (got == NULL || strncmp(got, prefix, strlen(prefix)) != 0) {
    fprintf(stderr, "%s:%d: got \"%s\", want it to begin \"%s\"\n", __FILE__, line,
            got ? got : "(null)", prefix);
    ++failures;
  }
}

static void check_contains(const char* got, const char* part, int line) {
  if (got == NULL || strstr(got, part) == NULL) {
    fprintf(stderr, "%s:%d: got \"%s\", want it to hold \"%s\"\n", __FILE__, line,
            got ? got : "(null)", part);
    ++failures;
  }
}

/* Macros, so that __LINE__ is the line of the check and not one inside the helper. */
#define CHECK_TEXT(got, want) check_text((got), (want), __LINE__)
#define CHECK_PREFIX(got, prefix) check_prefix((got), (prefix), __LINE__)
#define CHECK_CONTAINS(got, part) check_contains((got), (part), __LINE__)
/* The last error, through the owned copy. */
#define CHECK_LAST_ERROR(want)                   \
  do {                                           \
    char* last_ = sm_agent_last_error_copy();    \
    check_text(last_, (want), __LINE__);         \
    sm_string_free(last_);                       \
  } while (0)
/* Checks and frees a copy of its own, so pointers borrowed through sm_agent_last_error() are not
   disturbed. */
#define CHECK_LAST_ERROR_PREFIX(prefix)          \
  do {                                           \
    char* last_ = sm_agent_last_error_copy();    \
    check_prefix(last_, (prefix), __LINE__);     \
    sm_string_free(last_);                       \
  } while (0)

/* --- Folders of this test's own ------------------------------------------------------------ */

enum { kPathSize = 1024 };

/* `out` must hold kPathSize bytes and must not be one of the inputs. A length of 1024 is already
   too long, because the terminator needs the last byte; a cut path ends the test rather than
   naming some other file. */
static void join(char* out, const char* folder, const char* name) {
  const int length = snprintf(out, kPathSize, "%s/%s", folder, name);
  if (length < 0 || length >= kPathSize) {
    fprintf(stderr, "path too long: %s/%s\n", folder, name);
    exit(1);
  }
}

/* Returns 0 when the folder was made and nonzero otherwise, also when it already exists; the
   search for a fresh name relies on that. */
static int make_folder(const char* path) {
#ifdef _WIN32
  return _mkdir(path);
#else
  return mkdir(path, 0700);
#endif
}

/* A fresh folder under the temporary folder, with forward slashes only. */
static void make_home(char* out) {
#ifdef _WIN32
  /* The counter separates the folders of one process, the process id those of several. */
  static int counter;
  const char* base = getenv("TEMP");
  for (int attempt = 0; attempt < 100; ++attempt) {
    snprintf(out, kPathSize, "%s/sm-c-api-test-%d-%d", base ? base : ".", (int)_getpid(),
             ++counter);
    /* The path is later pasted into JSON as it stands, where a backslash would begin an escape. */
    for (char* c = out; *c; ++c) {
      if (*c == '\\') {
        *c = '/';
      }
    }
    /* Making a folder that exists fails, so success proves that this one is new. */
    if (make_folder(out) == 0) {
      return;
    }
  }
  fprintf(stderr, "no fresh folder in %s\n", base ? base : ".");
  exit(1);
#else
  const char* base = getenv("TMPDIR");
  /* An empty TMPDIR is treated like a missing one. mkdtemp() then overwrites the X's in `out` with
     the name it made. */
  snprintf(out, kPathSize, "%s/sm-c-api-test-XXXXXX", base && *base ? base : "/tmp");
  if (mkdtemp(out) == NULL) {
    perror("mkdtemp");
    exit(1);
  }
#endif
}

/* Empties a folder before removing it, because rmdir refuses one with entries. A path that does
   not exist is passed over, and failed removals are not reported. */
static void remove_tree(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) {
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    DIR* folder = opendir(path);
    if (folder != NULL) {
      struct dirent* entry;
      while ((entry = readdir(folder)) != NULL) {
        /* Following these two would recurse without end or climb into the parent folder. */
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
          continue;
        }
        char inner[kPathSize];
        join(inner, path, entry->d_name);
        remove_tree(inner);
      }
      closedir(folder);
    }
#ifdef _WIN32
    _rmdir(path);
#else
    rmdir(path);
#endif
  } else {
    remove(path);
  }
}

/* Takes a size and opens in binary mode, so NUL bytes and line ends reach the file unchanged. A
   size of 0 makes an empty file. */
static void write_file(const char* path, const char* bytes, size_t size) {
  FILE* file = fopen(path, "wb");
  if (file == NULL || fwrite(bytes, 1, size, file) != size) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(1);
  }
  fclose(file);
}

/* --- Arguments ------------------------------------------------------------------------------ */

static const char kFreshSummary[] =
    "{\"model\":null,\"origin\":null,\"rc\":null,\"status\":\"new\",\"taskId\":null,\"text\":\"\","
    "\"usage\":{\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,"
    "\"input_tokens\":0,\"output_tokens\":0}}";

/* Feeds each entry point missing or malformed arguments and checks both the code and the exact
   message, which callers may show. */
static void test_arguments(void) {
  CHECK(sm_run_start(NULL, "{}", "sk", NULL, NULL) == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("sm_run_start: run is required");
  CHECK(sm_run_respond(NULL, "a1", SM_DECISION_ALLOW_ONCE, NULL) == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("sm_run_respond: run is required");

  sm_run* run = sm_run_new();
  CHECK(run != NULL);
  {
    /* A missing id and one that is not UTF-8 are the same to the interface. */
    const char* ids[] = {NULL, "", "\xff\xfe"};
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
      CHECK(sm_run_respond(run, ids[i], SM_DECISION_DECLINE, NULL) == SM_RC_BAD_REQUEST);
      CHECK_LAST_ERROR("sm_run_respond: approval_id is required");
    }
  }
  /* 3 and -1 lie just outside the range on either side. */
  CHECK(sm_run_respond(run, "a1", 3, "Phone") == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("sm_run_respond: decision must be 0, 1 or 2, not 3");
  CHECK(sm_run_respond(run, "a1", -1, NULL) == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("sm_run_respond: decision must be 0, 1 or 2, not -1");
  /* The arguments are good this time, so the call gets as far as looking for the question and
     finds none. */
  CHECK(sm_run_respond(run, "a1", SM_DECISION_ALLOW_AND_REMEMBER, NULL) == SM_RC_NOT_WAITING);
  CHECK_LAST_ERROR("sm_run_respond: no approval 'a1' is waiting");

  /* The refused answers above must have left no trace in the handle. */
  char* summary = sm_run_summary(run);
  CHECK_TEXT(summary, kFreshSummary);
  sm_string_free(summary);
  CHECK(sm_run_error(run) == NULL);
  sm_run_free(run);

  /* NULL is accepted by the readers, the cancel and both free functions, so a caller can clean up
     without checking. */
  CHECK(sm_run_summary(NULL) == NULL);
  CHECK(sm_run_error(NULL) == NULL);
  sm_run_cancel(NULL);
  sm_run_free(NULL);
  sm_string_free(NULL);

  CHECK(sm_agent_run(NULL, "sk", NULL, NULL, NULL, NULL) == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("prompt is required");
  /* These two bytes are an overlong form that UTF-8 forbids, so the key counts as missing. */
  CHECK(sm_agent_run_scoped("Tidy up", "\xc0\xaf", NULL, NULL, NULL, NULL, 0, NULL, NULL) ==
        SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("api_key is required");

  CHECK(sm_policy_get(NULL) == NULL);
  CHECK_LAST_ERROR("sm_policy_get: store_dir is required");
  /* One call leaves out the JSON and the next the folder; the message is the same for both. */
  CHECK(sm_policy_update("tasks", NULL) == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("sm_policy_update: store_dir and json are required");
  CHECK(sm_policy_update(NULL, "{\"op\":\"pause\"}") == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("sm_policy_update: store_dir and json are required");
}

/* --- The last error ------------------------------------------------------------------------- */

struct borrowed {
  const char* first;
  const char* second;
  int same_text;
};

/* Fails in a different way from the main thread, so that the two error texts can be told apart. */
static void* borrow_on_another_thread(void* argument) {
  struct borrowed* out = argument;
  CHECK(sm_schedule_next_run("[]", 0, 0) == -1);
  out->first = sm_agent_last_error();
  char* copy = sm_agent_last_error_copy();
  /* Compared here because the borrowed pointer belongs to this thread; the main thread reads just
     the result. */
  out->same_text = out->first != NULL && copy != NULL && strcmp(out->first, copy) == 0;
  sm_string_free(copy);
  return NULL;
}

static void test_last_error(void) {
  CHECK(sm_schedule_next_run(NULL, 0, 0) == -1);
  const char* first = sm_agent_last_error();
  CHECK_TEXT(first, "schedule: cadence is required");
  /* The same text again, in a new copy: the first pointer is no longer to be used. */
  const char* second = sm_agent_last_error();
  CHECK_TEXT(second, "schedule: cadence is required");
  CHECK(first != second);

  /* Success leaves the last error as it was. */
  CHECK(sm_schedule_next_run("{\"kind\":\"every_hours\",\"hours\":2}", 1000, 0) > 1000);
  CHECK_LAST_ERROR("schedule: cadence is required");

  /* Another thread's failure replaces the shared text, but the copy this thread borrowed
   * stays valid until this thread asks again. */
  pthread_t thread;
  struct borrowed other = {NULL, NULL, 0};
  CHECK(pthread_create(&thread, NULL, borrow_on_another_thread, &other) == 0);
  /* The join comes first, so the other thread's failure is certain to have happened before the
     checks below. */
  pthread_join(thread, NULL);
  CHECK(other.same_text);
  CHECK_TEXT(second, "schedule: cadence is required");
  /* Asking again shows the other thread's error: the text is shared by the process, while the
     borrowed copy is per thread. */
  const char* third = sm_agent_last_error();
  CHECK_PREFIX(third, "schedule: unreadable cadence: ");
}

/* --- Policy, briefing and schedule ---------------------------------------------------------- */

static void test_policy(void) {
  /* The tasks folder is named but not created here; the first update has to manage without it. */
  char home[kPathSize], tasks[kPathSize];
  make_home(home);
  join(tasks, home, "tasks");

  CHECK(sm_policy_update(tasks, "{\"op\":\"pause\"}") == 0);
  char* snapshot = sm_policy_get(tasks);
  CHECK_CONTAINS(snapshot, "\"paused\":true");
  sm_string_free(snapshot);

  CHECK(sm_policy_update(tasks, "not json") == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR_PREFIX("sm_policy_update: ");
  /* 5 is below the lower limit. The expected text stops before the limits, so they can change
     without breaking this test. */
  CHECK(sm_policy_update(tasks, "{\"op\":\"set\",\"approval_timeout_s\":5}") ==
        SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR_PREFIX("sm_policy_update: set: 'approval_timeout_s' must be between ");
  CHECK(sm_policy_update(tasks, "{\"op\":\"revoke\",\"id\":\"nobody\"}") == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR_PREFIX("sm_policy_update: ");

  /* An agent home that is a file cannot hold the policy. */
  char blocked[kPathSize], blocked_tasks[kPathSize];
  /* A plain file stands where a folder is needed, so storing fails although the request is good.
     That has a code of its own, apart from a bad request. */
  join(blocked, home, "blocked");
  write_file(blocked, "", 0);
  join(blocked_tasks, blocked, "tasks");
  CHECK(sm_policy_update(blocked_tasks, "{\"op\":\"pause\"}") == SM_RC_TASK_STORE);
  CHECK_LAST_ERROR_PREFIX("sm_policy_update: ");

  remove_tree(home);
}

/* Adds one missing piece at a time, so each call gets one step further and fails with the next
   message until a prompt comes out. */
static void test_briefing(void) {
  char home[kPathSize], tasks[kPathSize], notes[kPathSize], path[kPathSize];
  make_home(home);
  join(tasks, home, "tasks");

  CHECK(sm_briefing_prompt(tasks, "morning", NULL, "2026-01") == NULL);
  CHECK_LAST_ERROR("briefing: store_dir, slot, date and month are required");
  /* Slot names are case-sensitive: "Evening" is unknown, "evening" passes and fails later for want
     of a vault. */
  CHECK(sm_briefing_prompt(tasks, "Evening", "2026-01-05", "2026-01") == NULL);
  CHECK_LAST_ERROR("briefing: unknown slot 'Evening'");
  CHECK(sm_briefing_prompt(tasks, "evening", "2026-01-05", "2026-01") == NULL);
  CHECK_LAST_ERROR("briefing: no vault is configured on this machine");

  join(notes, home, "notes");
  CHECK(make_folder(notes) == 0);
  /* A path has at most 1023 characters and the JSON around it 11, so 1035 bytes with the
     terminator fit into 1040. */
  char vault_json[kPathSize + 16];
  snprintf(vault_json, sizeof vault_json, "{\"root\":\"%s\"}", notes);
  /* The file goes beside the tasks folder, not into it: the agent's home is the parent of
     store_dir. */
  join(path, home, "vault.json");
  write_file(path, vault_json, strlen(vault_json));
  CHECK(sm_briefing_prompt(tasks, "morning", "2026-01-05", "2026-01") == NULL);
  CHECK_LAST_ERROR("briefing: the notes held nothing to report on");

  join(path, notes, "projects");
  CHECK(make_folder(path) == 0);
  join(path, notes, "projects/_status.md");
  write_file(path, "All quiet.\n", 11);
  char* prompt = sm_briefing_prompt(tasks, "morning", "2026-01-05", "2026-01");
  CHECK_CONTAINS(prompt, "All quiet.");
  sm_string_free(prompt);

  /* A page holding a NUL byte is no text: the prompt names it among the pages left out. */
  static const char kWithNul[] = "All\0quiet.\n";
  /* The size drops the literal's own terminator and keeps the NUL inside; strlen would stop after
     "All". */
  write_file(path, kWithNul, sizeof kWithNul - 1);
  prompt = sm_briefing_prompt(tasks, "morning", "2026-01-05", "2026-01");
  CHECK_CONTAINS(prompt, "projects/_status.md (the file holds NUL bytes");
  /* The part after the NUL must not slip into the prompt. A NULL prompt passes here because the
     check above has already reported it. */
  CHECK(prompt == NULL || strstr(prompt, "quiet.") == NULL);
  sm_string_free(prompt);

  /* A prompt is given whole or not at all: a workspace's name may hold a NUL. */
  join(path, home, "workspaces.json");
  static const char kNulName[] = "{\"workspaces\":[{\"slug\":\"nul\",\"name\":\"A\\u0000B\"}]}";
  write_file(path, kNulName, sizeof kNulName - 1);
  CHECK(sm_briefing_prompt(tasks, "morning", "2026-01-05", "2026-01") == NULL);
  CHECK_LAST_ERROR("briefing: the prompt contains a NUL byte");

  remove_tree(home);
}

static void test_schedule(void) {
  /* 2026-01-05 is a Monday; 09:30 in a zone one hour east of UTC is 08:30 UTC. */
  const int64_t monday_midnight = 1767571200;
  /* At midnight UTC it is 01:00 in that zone, so 09:30 is still ahead on the same day, 30600
     seconds later. */
  CHECK(sm_schedule_next_run("{\"kind\":\"daily\",\"hour\":9,\"minute\":30}", monday_midnight,
                             3600) == monday_midnight + 8 * 3600 + 30 * 60);
  /* A one-time date is returned as it is, even when it is already past: 5 with the clock at 100. */
  CHECK(sm_schedule_next_run("{\"kind\":\"once\",\"at_unix\":5}", 100, 0) == 5);
  CHECK(sm_schedule_next_run("{\"kind\":\"hourly\"}", 100, 0) == -1);
  CHECK_LAST_ERROR_PREFIX("schedule: unreadable cadence: ");
}

/* --- Runs that end before they need the machine --------------------------------------------- */

static void request_json(char* out, size_t size, const char* tasks, const char* extra) {
  /* `extra` lands before the closing brace, so it is either empty or begins with a comma. `tasks`
     is inserted without escaping. */
  snprintf(out, size,
           "{\"prompt\":\"Tidy the desktop\",\"store_dir\":\"%s\",\"origin\":{\"kind\":\"peer\","
           "\"id\":\"0a0b\"},\"headless\":true,\"task_id\":\"run-1\"%s}",
           tasks, extra);
}

/* Uses a new handle for each case, since a handle can be started once, and checks which failures
   go to the handle and which to the last error. */
static void test_runs_ending_early(void) {
  char home[kPathSize], tasks[kPathSize], request[2 * kPathSize];
  make_home(home);
  join(tasks, home, "tasks");

  /* A request that cannot be read fails the handle, not the last error. */
  CHECK(sm_schedule_next_run(NULL, 0, 0) == -1);
  sm_run* run = sm_run_new();
  CHECK(sm_run_start(run, "{\"prompt\":", "sk", NULL, NULL) == SM_RC_BAD_REQUEST);
  char* summary = sm_run_summary(run);
  /* Relies on the sorted keys of the summary: "rc" is followed directly by "status". */
  CHECK_CONTAINS(summary, "\"rc\":2,\"status\":\"failed\"");
  CHECK_CONTAINS(summary, "\"text\":\"request_json: ");
  sm_string_free(summary);
  char* error = sm_run_error(run);
  CHECK_PREFIX(error, "request_json: ");
  sm_string_free(error);
  /* The message set before the run is still there, which shows that the failed start did not touch
     it. */
  CHECK_LAST_ERROR("schedule: cadence is required");
  sm_run_free(run);

  run = sm_run_new();
  CHECK(sm_run_start(run, NULL, "sk", NULL, NULL) == SM_RC_BAD_REQUEST);
  error = sm_run_error(run);
  CHECK_TEXT(error, "request_json is required (UTF-8 JSON)");
  sm_string_free(error);
  sm_run_free(run);

  /* The request is good here, so the missing key is what stops the run. */
  request_json(request, sizeof request, tasks, "");
  run = sm_run_new();
  CHECK(sm_run_start(run, request, NULL, NULL, NULL) == SM_RC_BAD_REQUEST);
  error = sm_run_error(run);
  CHECK_TEXT(error, "api_key is required");
  sm_string_free(error);
  sm_run_free(run);

  /* A workspace the registry does not know is refused before anything else is made; the
   * handle then runs no more. */
  request_json(request, sizeof request, tasks, ",\"scope\":\"nowhere\"");
  run = sm_run_new();
  CHECK(sm_run_start(run, request, "sk", NULL, NULL) == SM_RC_REFUSED);
  char* first = sm_run_summary(run);
  /* The request was read before the refusal, so its origin and task id are in the summary. */
  CHECK_CONTAINS(first, "\"origin\":{\"id\":\"0a0b\",\"kind\":\"peer\"},\"rc\":7,"
                        "\"status\":\"refused\",\"taskId\":\"run-1\"");
  /* Reusing a handle is the caller's mistake, so it goes to the last error, and the first run's
     outcome must stay as it was. */
  CHECK(sm_run_start(run, request, "sk", NULL, NULL) == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("sm_run_start: this handle has already run; create a new one");
  char* again = sm_run_summary(run);
  CHECK_TEXT(again, first);
  sm_string_free(first);
  sm_string_free(again);
  sm_run_free(run);

  /* A one-shot run hands its error to the last error; tool lists that are not JSON arrays
   * of names do not stop it. */
  CHECK(sm_agent_run_scoped("Tidy up", "sk", tasks, NULL, "nowhere", "not json", 1, NULL,
                            NULL) == SM_RC_REFUSED);
  char* refusal = sm_agent_last_error_copy();
  /* The last error must carry the refusal's own words, not the general sentence with the code. */
  CHECK(refusal != NULL && strstr(refusal, "the run ended with code") == NULL);
  sm_string_free(refusal);

  remove_tree(home);
}

/* --- A release racing a start --------------------------------------------------------------- */

enum { kRaceRounds = 1000 };

struct release_race {
  sm_run* run;         /* the handle of the round in `round`, set before it */
  atomic_int round;    /* the round whose handle may be released */
  atomic_int released; /* the last round whose handle was released */
};

/* Releases one handle per round. Waiting for the round number guarantees that race->run already
   holds that round's handle, because the main thread stores the number after the pointer. */
static void* release_each_round(void* argument) {
  struct release_race* race = argument;
  for (int round = 1; round <= kRaceRounds; ++round) {
    while (atomic_load(&race->round) != round) {
      sched_yield();
    }
    sm_run_free(race->run);
    /* Tells the main thread that race->run is no longer being read and may be replaced. */
    atomic_store(&race->released, round);
  }
  return NULL;
}

/* sm_run_free on another thread, landing anywhere in the first lines of sm_run_start: the start
 * either still finds its handle and refuses the request, or finds it released. */
static void test_release_racing_the_start(void) {
  struct release_race race;
  race.run = NULL;
  /* Rounds count from 1, so 0 keeps the releasing thread waiting until the first handle is ready. */
  atomic_init(&race.round, 0);
  atomic_init(&race.released, 0);
  pthread_t releaser;
  CHECK(pthread_create(&releaser, NULL, release_each_round, &race) == 0);
  /* Counted and checked once at the end, so a broken race gives one report and not up to a
     thousand. */
  int other_codes = 0;
  for (int round = 1; round <= kRaceRounds; ++round) {
    /* The pointer has to be set before the round number, which is what lets the other thread use
       it. */
    race.run = sm_run_new();
    atomic_store(&race.round, round);
    /* A varying head start for the release. */
    for (volatile int spin = 0; spin < round % 256; ++spin) {
    }
    /* The request is cut off on purpose: a start that still finds the handle fails to read it, and
       one that comes too late is refused, both with the same code. */
    if (sm_run_start(race.run, "{", "sk", NULL, NULL) != SM_RC_BAD_REQUEST) {
      ++other_codes;
    }
    /* Without this wait the next round could overwrite the pointer before the other thread has
       released it. */
    while (atomic_load(&race.released) != round) {
      sched_yield();
    }
  }
  pthread_join(releaser, NULL);
  CHECK(other_codes == 0);
  /* A handle released before its start is refused as such. */
  sm_run* run = sm_run_new();
  sm_run_free(run);
  CHECK(sm_run_start(run, "{", "sk", NULL, NULL) == SM_RC_BAD_REQUEST);
  CHECK_LAST_ERROR("sm_run_start: this handle has been released");
}

#ifdef C_API_TEST_SEAM

/* --- Runs on the scripted model server ------------------------------------------------------ */

struct events {
  /* The thread that calls sm_run_start, which is where events are expected to arrive. */
  pthread_t starter;
  sm_run* run;
  int off_thread;
  /* The kinds in order of arrival, each followed by a comma. */
  char kinds[1024];
  /* A copy, because the event's text is valid only during the callback. */
  char approval_id[256];
  int answered;
};

/* Gives the answer on a thread of its own, as a second device would, and keeps the code for the
   main test to check. */
static void* answer_from_the_phone(void* argument) {
  struct events* events = argument;
  events->answered =
      sm_run_respond(events->run, events->approval_id, SM_DECISION_ALLOW_ONCE, "Phone");
  return NULL;
}

/* Notes every event and answers the approval question from inside its own event. */
static void on_event(const char* kind, const char* text, void* user_data) {
  struct events* events = user_data;
  if (!pthread_equal(pthread_self(), events->starter)) {
    ++events->off_thread;
  }
  strncat(events->kinds, kind, sizeof events->kinds - strlen(events->kinds) - 2);
  strcat(events->kinds, ",");
  if (strcmp(kind, "needs_pin") != 0) {
    return;
  }
  /* Searches the raw text for the first id, which needs JSON written without spaces. */
  const char* id = strstr(text, "\"id\":\"");
  CHECK(id != NULL);
  if (id == NULL) {
    return;
  }
  id += strlen("\"id\":\"");
  /* The id runs up to the next quote: for a1","x the length is 2. */
  const size_t length = strcspn(id, "\"");
  CHECK(length < sizeof events->approval_id);
  snprintf(events->approval_id, sizeof events->approval_id, "%.*s", (int)length, id);
  /* Answered from another thread while the card is still on its way. */
  pthread_t phone;
  CHECK(pthread_create(&phone, NULL, answer_from_the_phone, events) == 0);
  /* Waiting here means the answer is given before the callback returns, so the question must
     already be parked when its event is sent. */
  pthread_join(phone, NULL);
}

static void test_events_and_approvals(void) {
  char home[kPathSize], tasks[kPathSize], request[2 * kPathSize];
  make_home(home);
  join(tasks, home, "tasks");

  /* No callback, no events. */
  seam_push_final();
  CHECK(sm_agent_run("Tidy up", "sk", tasks, "A careful helper.", NULL, NULL) == SM_RC_DONE);

  /* Goes into the home folder beside tasks, where the run looks for its tool servers. */
  seam_write_mcp_json(home);
  /* Replies are used in this order: the model first asks for the tool, then, once the tool has
     been dealt with, ends the run. */
  seam_push_tool_use();
  seam_push_final();

  struct events events;
  /* Zeroing also makes `kinds` an empty string, which appending to it requires. */
  memset(&events, 0, sizeof events);
  events.starter = pthread_self();
  events.run = sm_run_new();
  /* No result yet; it stays -1 if the question never comes, and the check below then fails. */
  events.answered = -1;
  /* The request's origin is a peer, one of the two kinds for which attendance is honoured. */
  request_json(request, sizeof request, tasks, ",\"attended\":true");
  const int32_t rc = sm_run_start(events.run, request, "sk", on_event, &events);
  CHECK(rc == SM_RC_DONE);
  if (rc != SM_RC_DONE) {
    char* error = sm_run_error(events.run);
    fprintf(stderr, "run error: %s\n", error ? error : "(none)");
    sm_string_free(error);
  }
  CHECK(events.off_thread == 0);
  CHECK_PREFIX(events.kinds, "started,");
  /* The comma in front makes sure a whole name matches and not the end of a longer one. */
  CHECK_CONTAINS(events.kinds, ",needs_pin,");
  CHECK_CONTAINS(events.kinds, ",done,");
  CHECK(events.answered == SM_RC_DELIVERED);
  /* A question answered once is gone. */
  CHECK(sm_run_respond(events.run, events.approval_id, SM_DECISION_DECLINE, NULL) ==
        SM_RC_NOT_WAITING);
  char* summary = sm_run_summary(events.run);
  CHECK_CONTAINS(summary, "\"status\":\"done\",\"taskId\":\"run-1\",\"text\":\"Done.\"");
  /* The sums of both replies: 100 + 200 tokens in and 10 + 20 out. */
  CHECK_CONTAINS(summary, "\"input_tokens\":300,\"output_tokens\":30");
  sm_string_free(summary);
  sm_run_free(events.run);

  remove_tree(home);
}

/* `requests` is the total the server must have seen before the run is stopped. */
struct stopper {
  int requests;
  sm_run* run; /* freed when set, else every one-shot run is cancelled */
};

/* Waits for the request so that the stop lands while a model call is under way, not before the run
   has begun. */
static void* stop_once_the_model_is_asked(void* argument) {
  struct stopper* stopper = argument;
  CHECK(seam_wait_for_requests(stopper->requests));
  if (stopper->run != NULL) {
    sm_run_free(stopper->run);
  } else {
    sm_agent_cancel();
  }
  return NULL;
}

static void test_stopping_runs(void) {
  char home[kPathSize], tasks[kPathSize], request[2 * kPathSize];
  make_home(home);
  join(tasks, home, "tasks");

  seam_push_stall();
  /* The server's count goes on across tests, so the target is one more than it has now. */
  struct stopper stopper = {seam_requests() + 1, NULL};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, stop_once_the_model_is_asked, &stopper) == 0);
  /* A cancelled one-shot run returns the general failure code and says "cancelled" in the last
     error; a run with a handle has a code of its own for it, as checked below. */
  CHECK(sm_agent_run_scoped("Tidy up", "sk", tasks, NULL, NULL, "[\"computer\"]", 1, NULL,
                            NULL) == SM_RC_FAILED);
  pthread_join(thread, NULL);
  CHECK_LAST_ERROR("cancelled");
  seam_release_stalls();

  /* Releasing the handle during the run cancels it; the start keeps its own reference. */
  seam_push_stall();
  request_json(request, sizeof request, tasks, "");
  stopper.requests = seam_requests() + 1;
  stopper.run = sm_run_new();
  sm_run* run = stopper.run;
  CHECK(pthread_create(&thread, NULL, stop_once_the_model_is_asked, &stopper) == 0);
  /* The other thread frees the handle while this call is still running in it. */
  CHECK(sm_run_start(run, request, "sk", NULL, NULL) == SM_RC_CANCELLED);
  /* There is no sm_run_free after this, because the other thread has already released the handle. */
  pthread_join(thread, NULL);
  seam_release_stalls();

  remove_tree(home);
}

/* An exception thrown while a run is being set up must come back as a code and a message and not
   cross into C. */
static void test_faults_stop_at_the_barrier(void) {
  char home[kPathSize], tasks[kPathSize], request[2 * kPathSize];
  make_home(home);
  join(tasks, home, "tasks");
  request_json(request, sizeof request, tasks, "");

  seam_throw_from_backend("the screen went away");
  sm_run* run = sm_run_new();
  CHECK(sm_run_start(run, request, "sk", NULL, NULL) == SM_RC_INTERNAL);
  CHECK_LAST_ERROR("sm_run_start: internal error (a panic was caught): the screen went away");
  char* summary = sm_run_summary(run);
  /* The handle keeps the fault as well, with the task id, since the request was noted before the
     computer was made. */
  CHECK_CONTAINS(summary, "\"rc\":11,\"status\":\"failed\",\"taskId\":\"run-1\","
                          "\"text\":\"sm_run_start: internal error (a panic was caught): "
                          "the screen went away\"");
  sm_string_free(summary);
  sm_run_free(run);

  /* The one-shot doors report under one name; a fault without words says so. */
  seam_throw_from_backend("");
  CHECK(sm_agent_run("Tidy up", "sk", tasks, NULL, NULL, NULL) == SM_RC_INTERNAL);
  CHECK_LAST_ERROR("sm_agent_run_scoped: internal error (a panic was caught): no message");
  /* Restores the working computer; the approvals test that follows needs it. */
  seam_throw_from_backend(NULL);

  remove_tree(home);
}

#endif

/* Names each group on standard error, so that a group that hangs is known. */
#define RUN(test)                        \
  do {                                   \
    fprintf(stderr, "-- %s\n", #test);  \
    test();                              \
  } while (0)

int main(void) {
  RUN(test_arguments);
  RUN(test_last_error);
  RUN(test_policy);
  RUN(test_briefing);
  RUN(test_schedule);
  RUN(test_runs_ending_early);
  RUN(test_release_racing_the_start);
#ifdef C_API_TEST_SEAM
  /* The groups above run without the seam because their runs end before a computer or model client
     is made. Those below need the server, so they stay between install and remove. */
  seam_install();
  RUN(test_stopping_runs);
  RUN(test_faults_stop_at_the_barrier);
  RUN(test_events_and_approvals);
  seam_remove();
#endif
  /* Every group runs even after a failure, so one pass reports all failed checks. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
