/* For the C interface test that links the library statically: runs that the C functions start
 * get the fake computer and the real model client aimed at a model server on 127.0.0.1, whose
 * replies the test scripts. */
#ifndef SARVINMAC_AGENT_TESTS_C_API_SEAM_H
#define SARVINMAC_AGENT_TESTS_C_API_SEAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the model server and points every later run at it. */
void seam_install(void);
/* Stops the model server. */
void seam_remove(void);

/* Scripts the next reply: a final text "Done.", a call of the tool files__read, or a reply that
 * never comes until the test releases it. */
void seam_push_final(void);
void seam_push_tool_use(void);
void seam_push_stall(void);
/* Ends every stalled reply. */
void seam_release_stalls(void);

/* The number of model requests received so far. */
int seam_requests(void);
/* 1 once `count` requests have arrived, 0 after 30 seconds without. */
int seam_wait_for_requests(int count);

/* From now on making the computer throws an exception with `message` as its text; NULL makes
 * it work again. */
void seam_throw_from_backend(const char* message);

/* Writes an mcp.json into `home` that starts a tool server listing files__read. */
void seam_write_mcp_json(const char* home);

#ifdef __cplusplus
}
#endif

#endif
