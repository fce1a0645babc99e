/* The agent runtime for programs written in C or any language that calls C.
 *
 * Strings passed in are NUL-terminated UTF-8; a NULL pointer and a string that is not valid
 * UTF-8 both count as a missing argument. Strings returned belong to the caller, who releases
 * them with sm_string_free; NUL bytes inside them have become spaces. A failing call replaces
 * the process-wide last error (sm_agent_last_error); a successful one leaves it as it was.
 * Every function may be called from any thread; the ones that start a run block their caller
 * until the run ends and call the event callback on that same thread. No function lets a C++
 * exception escape: an internal fault becomes the last error and SM_RC_INTERNAL (or -1, or
 * NULL, by the function's kind of result). */
#ifndef SARVINMAC_AGENT_SM_H
#define SARVINMAC_AGENT_SM_H

#include <stdint.h>

/* SM_API marks the functions of the library. Programs that link the static library on Windows
 * define SM_STATIC; the library's own build defines SM_BUILDING_LIBRARY. */
#if defined(_WIN32)
#if defined(SM_BUILDING_LIBRARY)
#define SM_API __declspec(dllexport)
#elif defined(SM_STATIC)
#define SM_API
#else
#define SM_API __declspec(dllimport)
#endif
#else
#define SM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Exit codes of a run, and results of the functions that return a code. */
#define SM_RC_DONE 0        /* the agent finished its task */
#define SM_RC_FAILED 1      /* the agent failed; sm_agent_run*: also cancelled or halted */
#define SM_RC_BAD_REQUEST 2 /* bad request or arguments, or the handle has already run */
#define SM_RC_BACKEND 3     /* the computer backend could not be created */
#define SM_RC_TASK_STORE 4  /* the task store (for sm_policy_update: the policy files) failed */
#define SM_RC_RUNTIME 5     /* the run's runtime could not be built */
#define SM_RC_PROVIDER 6    /* the model provider could not be built */
#define SM_RC_REFUSED 7     /* the workspace may not be automated */
#define SM_RC_CANCELLED 8   /* cancelled before or while it ran */
#define SM_RC_HALTED 9      /* halted by the policy before a model call */
#define SM_RC_INTERNAL 11   /* an internal fault was caught */

/* sm_run_respond: the answer reached a waiting question, or no question waits under that id. */
#define SM_RC_DELIVERED 0
#define SM_RC_NOT_WAITING 1

/* Answers to an approval question (sm_run_respond). */
#define SM_DECISION_DECLINE 0
#define SM_DECISION_ALLOW_ONCE 1
#define SM_DECISION_ALLOW_AND_REMEMBER 2

/* A run handle: created by sm_run_new, started once, released by sm_run_free. */
typedef struct sm_run sm_run;

/* Called for each event of a run on the thread that started it. `kind` is "started",
 * "thinking", "action", "needs_pin", "done" or "error"; `kind` and `text` are valid only during
 * the call. `user_data` is the caller's pointer, unchanged. A NULL callback means no events. */
typedef void (*sm_event_callback)(const char* kind, const char* text, void* user_data);

/* A new run handle holding one reference for the caller, or NULL. */
SM_API sm_run* sm_run_new(void);

/* Runs the request (JSON) on the handle; blocks until the run ends and returns its exit code.
 * A handle runs at most once. The handle may be released by sm_run_free from another thread
 * meanwhile, which cancels the run. */
SM_API int32_t sm_run_start(sm_run* run, const char* request_json, const char* api_key,
                            sm_event_callback callback, void* user_data);

/* Answers the approval question `approval_id` with an SM_DECISION_* code; `note` names who
 * answered (may be NULL). SM_RC_DELIVERED, SM_RC_NOT_WAITING or SM_RC_BAD_REQUEST. */
SM_API int32_t sm_run_respond(sm_run* run, const char* approval_id, int32_t decision,
                              const char* note);

/* Cancels the run; nothing for NULL. */
SM_API void sm_run_cancel(sm_run* run);

/* The run's error text, or NULL when it has none. Release with sm_string_free. */
SM_API char* sm_run_error(sm_run* run);

/* The run's summary as JSON. Release with sm_string_free. */
SM_API char* sm_run_summary(sm_run* run);

/* Cancels the run and gives the caller's reference back; nothing for NULL. */
SM_API void sm_run_free(sm_run* run);

/* A one-shot run: sm_agent_run_scoped with no scope, no tool list and headless 0. */
SM_API int32_t sm_agent_run(const char* prompt, const char* api_key, const char* store_dir,
                            const char* persona, sm_event_callback callback, void* user_data);

/* A one-shot run that asks no approval questions; blocks until it ends. `store_dir` NULL means
 * a private folder of this user's; `allowed_tools_json` is a JSON array of tool names (anything
 * else means every tool). 0 when it finished; otherwise the last error says why and the result
 * is 1 for a cancelled or halted run and the run's exit code for the rest. */
SM_API int32_t sm_agent_run_scoped(const char* prompt, const char* api_key, const char* store_dir,
                                   const char* persona, const char* scope,
                                   const char* allowed_tools_json, int32_t headless,
                                   sm_event_callback callback, void* user_data);

/* Cancels every one-shot run in progress; runs on handles are not touched. */
SM_API void sm_agent_cancel(void);

/* The approval policy with the day's spend as JSON, or NULL. Release with sm_string_free. */
SM_API char* sm_policy_get(const char* store_dir);

/* Applies one policy update (JSON): 0 applied, 2 bad arguments or refused, 4 the policy files
 * failed. */
SM_API int32_t sm_policy_update(const char* store_dir, const char* json);

/* The prompt of the "morning" or "evening" briefing for a date ("2026-01-05") and month
 * ("2026-01"), or NULL. Release with sm_string_free. */
SM_API char* sm_briefing_prompt(const char* store_dir, const char* slot, const char* date,
                                const char* month);

/* The next run time (Unix seconds) of a cadence given as JSON, for a zone `offset` seconds east
 * of UTC, or -1. */
SM_API int64_t sm_schedule_next_run(const char* cadence_json, int64_t now, int64_t offset);

/* The last error, or NULL. The text stays valid until this thread calls sm_agent_last_error
 * again or ends; do not release it. */
SM_API const char* sm_agent_last_error(void);

/* A copy of the last error, or NULL. Release with sm_string_free. */
SM_API char* sm_agent_last_error_copy(void);

/* Releases a string returned by this library; nothing for NULL. */
SM_API void sm_string_free(char* string);

#ifdef __cplusplus
}
#endif

#endif /* SARVINMAC_AGENT_SM_H */
