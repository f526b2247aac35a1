// A module the window check imports through the page's own scheme.
export const answer = 42;
