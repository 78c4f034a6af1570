// Loaded without an integrity attribute: the policy must refuse it.
window.__ORDER__ && window.__ORDER__.push('unlisted');
