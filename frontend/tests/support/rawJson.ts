// The type of a native answer as raw data in the tests.

/**
 * A native answer as raw data, which a test builds or changes at any depth to make a wrong one (a
 * missing key, a value of the wrong type) for the page's checks to refuse.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- raw data is changed at any depth on purpose; a checked type would refuse the very changes these tests make
export type RawJson = any;
