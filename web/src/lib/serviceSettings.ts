// Outside services the page may reach, fixed when the page is built (VITE_CVW_* variables).
// Empty means the service does not exist for this build: nothing is contacted.
const env = import.meta.env as Record<string, string | undefined>;

const setting = (name: string): string => (env[name] ?? "").trim();

export interface ServiceSettings {
  apiBaseUrl: string;
  analyticsMeasurementId: string;
  analyticsEndpoint: string;
  analyticsPageLocation: string;
}

export const serviceSettings: ServiceSettings = {
  // Scheme and host without a trailing slash, as the services' paths are appended to it.
  apiBaseUrl: setting("VITE_CVW_API_BASE_URL").replace(/\/+$/, ""),
  analyticsMeasurementId: setting("VITE_CVW_ANALYTICS_MEASUREMENT_ID"),
  analyticsEndpoint: setting("VITE_CVW_ANALYTICS_ENDPOINT"),
  analyticsPageLocation: setting("VITE_CVW_ANALYTICS_PAGE_LOCATION"),
};

export const NO_ASSISTANT_SERVICE = "No assistant service is configured for this build, so the assistant cannot answer.";
export const NO_FEEDBACK_SERVICE = "This build has no feedback service, so feedback cannot be sent from here.";

// Whether the desktop build has an update source (its endpoint and key are C++ build settings).
export const updateSourceConfigured = setting("VITE_CVW_UPDATES") === "1";

// What this build can reach, for the texts that describe it.
export interface BuildServices {
  assistant: boolean;
  feedback: boolean;
  analytics: boolean;
  updates: boolean;
}

export const buildServices = (settings: ServiceSettings = serviceSettings, updates = updateSourceConfigured): BuildServices => ({
  assistant: settings.apiBaseUrl !== "",
  feedback: settings.apiBaseUrl !== "",
  analytics: settings.analyticsMeasurementId !== "" && settings.analyticsEndpoint !== "",
  updates,
});

export const NO_USAGE_DATA = "This build sends no usage data: it has no analytics service.";
